// Host parsing of the URL Standard: IPv6 literals, opaque hosts of non-special URLs, domains
// through UTS #46, and IPv4 addresses in every form the standard accepts (hex, octal, fewer than
// four parts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo_core::url {

// The serialised host of `input` (code points as written between "//" and the port or path), or
// none when the standard's host parser fails. `opaque` is true for non-special schemes.
std::optional<std::string> parse_host(std::u32string_view input, bool opaque);

}  // namespace tavo_core::url
