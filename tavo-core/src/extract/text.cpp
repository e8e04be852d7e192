// Plain-text and Markdown content. Markdown headings are ATX lines ("# Title") outside fenced
// blocks; the text itself is kept unchanged.
#include "tavo_core/extract/text.hpp"

#include <algorithm>

#include "extract/unicode_text.hpp"
#include "tavo_core/extract/headings.hpp"

namespace tavo_core::extract::text {

// Only "text/plain" gets detected headings; with another MIME type the sections stay as Content
// initialises them. Detection has to read the text before it is moved into the result.
Content plain(std::string_view mime, std::string text) {
  Content c;
  if (mime == "text/plain") c.sections = headings::detect(text);
  c.text = std::move(text);
  c.mime = std::string(mime);
  return c;
}

Content markdown(std::string text) {
  std::vector<headings::Heading> found;
  std::string_view fence;  // the opening marker while inside a fence
  std::size_t offset = 0;
  const std::string_view all = text;
  while (offset < all.size()) {
    const std::size_t nl = all.find('\n', offset);
    const std::size_t next = nl == std::string_view::npos ? all.size() : nl + 1;
    std::string_view line = all.substr(offset, next - offset);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::string_view trimmed = unicode_text::trim_start(line);
    if (fence.empty()) {
      if (trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"))) {
        fence = trimmed.substr(0, 3);
      } else {
        // Marks are counted on the untrimmed line, so an indented "#" is no heading. A line made
        // up only of marks gives npos, clamped to the line size and then rejected by the bounds
        // test. "## Plan ##" gives marks = 2, and the title shrinks from "Plan ##" to "Plan".
        const std::size_t marks = std::min(line.find_first_not_of('#'), line.size());
        if (marks >= 1 && marks <= 6 && marks < line.size() && line[marks] == ' ') {
          std::string_view title = unicode_text::trim(line.substr(marks));
          while (!title.empty() && title.back() == '#') title.remove_suffix(1);
          title = unicode_text::trim(title);
          if (!title.empty()) found.push_back({offset, static_cast<std::uint8_t>(marks), std::string(title)});
        }
      }
    } else if (trimmed.size() > 2 && trimmed.starts_with(fence)) {
      // Only the marker that opened the block ends it: a "~~~" line inside a "```" block is
      // content, as are "#" lines there. An unclosed fence runs to the end of the text.
      fence = {};
    }
    offset = next;
  }
  Content c;
  // Needs text.size() before the move below.
  c.sections = headings::spans(std::move(found), text.size());
  c.text = std::move(text);
  c.mime = "text/markdown";
  return c;
}

}  // namespace tavo_core::extract::text
