// Plain text of an HTML mail body, for messages that carry no plain-text alternative.
#pragma once

#include <string>
#include <string_view>

namespace tavo_core::extract::mail {

// Tags dropped, the contents of head, script and style dropped, block elements and <br> as line
// breaks, runs of spaces folded, character references decoded (numeric ones and the common
// named ones).
std::string html_to_text(std::string_view html);

}  // namespace tavo_core::extract::mail
