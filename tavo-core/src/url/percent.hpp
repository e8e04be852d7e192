// The URL Standard's percent-encode sets and percent-encoding of one code point.
#pragma once

#include <string>

namespace tavo_core::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Appends `c` to `out`: its UTF-8 bytes, each as "%XY" (upper-case hex) when `c` is in `set`.
void append_encoded(std::string& out, char32_t c, EncodeSet set);

}  // namespace tavo_core::url
