// Text files: the text test for files of no recognised type, decoding of any common encoding to
// UTF-8, and the content of plain-text and Markdown files.
#pragma once

#include <string>
#include <string_view>

#include "tavo_core/extract/content.hpp"

namespace tavo_core::extract::text {

// Whether a sample (at most the first 8,192 bytes of a file) is text: empty, a UTF-16 byte-order
// mark, UTF-16 with mostly Latin letters by its zero-byte pattern, or fewer than 1 % control
// bytes (0x0B counts as one; tab, line feed, form feed and carriage return do not).
bool looks_like_text(std::string_view sample);

// UTF-8 text of any bytes; never fails. A UTF-8 or UTF-16 byte-order mark decides and is
// dropped; valid UTF-8 is kept as it is; UTF-16 without mark is recognised by its zero bytes;
// anything else goes once to ICU's charset detector. Malformed input becomes U+FFFD.
std::string decode(std::string_view bytes);

// Content of a plain-text file of MIME type `mime`; headings are detected only for
// "text/plain" (so source code, CSV, JSON and the like get no sections).
Content plain(std::string_view mime, std::string text);

// Content of a Markdown file: the text unchanged, sections from ATX headings outside fences.
Content markdown(std::string text);

}  // namespace tavo_core::extract::text
