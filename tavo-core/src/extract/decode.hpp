// The declarations of text.hpp's decoding functions without the rest of that header (which needs
// <expected>), for the fuzz build.
#pragma once

#include <string>
#include <string_view>

namespace tavo_core::extract::text {

bool looks_like_text(std::string_view sample);
std::string decode(std::string_view bytes);

}  // namespace tavo_core::extract::text
