// Decoding fetched bodies: the charset label of the Content-Type header, read by the WHATWG
// encoding labels with their WHATWG meaning (latin1 is windows-1252, gbk is gb18030, ...), and
// the bytes converted by ICU.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo_connectors::bookmark::fetch {

// The charset parameter of a Content-Type header text: the first piece after the first ';' that
// has '=' and whose name is "charset" (ASCII case ignored), trimmed and stripped of '"'.
std::optional<std::string> charset_label(std::string_view header);

// The WHATWG encoding name a label stands for ("UTF-8", "windows-1252", "gb18030", ...), or none.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The body as UTF-8 text. With a label naming an encoding other than UTF-8, a byte order mark
// wins over the label (EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE) and is dropped; otherwise
// the label's encoding decodes it. Without such a label the body is UTF-8: a character cut off at
// its very end (by the byte cap) is dropped when it is the first invalid sequence, and every
// invalid sequence becomes U+FFFD. Encodings ICU cannot open fall back to the UTF-8 path.
std::string decode_body(std::string_view body, const std::optional<std::string>& label);

}  // namespace tavo_connectors::bookmark::fetch
