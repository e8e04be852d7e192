// The forward scan of html_to_text. Tags and comments are read from an ASCII-lower-cased copy of
// the page (same byte positions), text from the page itself. No search ever goes back: each
// search starts where the scan stands and the scan continues after what it found, so the whole
// conversion is linear in the page's length.
#include "tavo_connectors/bookmark/html.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "bookmark/white_space.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::html {

namespace {

// The contents of these elements are skipped as opaque bytes up to the first matching end tag, so
// markup inside is not read as tags.
constexpr std::array<std::string_view, 6> kRawText = {"style",    "title",    "noscript",
                                                      "template", "textarea", "script"};
// Unlike kRawText, tags inside these elements are still scanned, so nested elements of the same
// name can be counted.
constexpr std::array<std::string_view, 9> kDropped = {"nav",    "svg",    "form",   "head",  "aside",
                                                      "footer", "iframe", "button", "select"};
constexpr std::array<std::string_view, 28> kBlock = {
    "p",    "div",    "br", "li", "ul",     "ol",         "tr", "table", "section",    "article",
    "main", "header", "h1", "h2", "h3",     "h4",         "h5", "h6",    "blockquote", "pre",
    "hr",   "dd",     "dt", "dl", "figure", "figcaption", "td", "th"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::uint8_t heading_level(std::string_view name) {
  if (name == "h1") return 1;
  if (name == "h2") return 2;
  if (name == "h3") return 3;
  return 0;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Section ends: the start of the next section of the same or a higher rank, else the text's end.
void fix_sections(std::vector<Section>& sections, std::uint64_t length) {
  std::array<std::uint64_t, 4> next{length, length, length, length};  // by level 1..3
  // Walking backwards keeps in next[l] the nearest later start at level l. With h1 at 0, h2 at 10,
  // h2 at 20, h1 at 30 and length 50, the ends are 30, 20, 30 and 50.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    it->start = std::min(it->start, length);
    std::uint64_t end = length;
    for (std::uint8_t l = 1; l <= it->level; ++l) end = std::min(end, next[l]);
    it->end = end;
    next[it->level] = it->start;
  }
}

}  // namespace

// References are decoded before white space is collapsed, so white space written as a reference
// collapses too. The test looks at the tail of `text`, not at `raw`, so a run split by an inline
// tag still gives one space: "a <b> b" becomes "a b".
void Out::push_text(std::string_view raw) {
  std::string decoded = raw.find('&') == std::string_view::npos ? std::string(raw) : decode_references(raw);
  std::string_view d = decoded;
  for (std::size_t i = 0; i < d.size();) {
    std::size_t start = i;
    char32_t c = tavo_platform::utf8::next_code_point(d, i);
    if (is_white_space(c)) {
      if (!text.empty() && text.back() != ' ' && text.back() != '\n') text += ' ';
    } else if (tavo_platform::utf8::sequence_length(d, start) < 0) {
      text += "\xEF\xBF\xBD";  // the page is decoded text; keep the output valid all the same
    } else {
      text.append(d.substr(start, i - start));
    }
  }
}

// Repeated calls add one line break at most, and none at the start of the text, so "</p><p>" does
// not leave an empty line.
void Out::break_line() {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty() && text.back() != '\n') text += '\n';
}

// An end tag whose level differs from the open heading's is ignored. The title is whatever text
// was written since the heading opened.
void close_heading(Out& out, std::uint8_t level) {
  if (!out.heading || out.heading->level != level) return;
  std::uint64_t start = out.heading->start;
  out.heading.reset();
  std::string_view title =
      trim_white_space(std::string_view(out.text).substr(std::min<std::uint64_t>(start, out.text.size())));
  // The second `start` only holds the place of the end, which fix_sections fills in once the final
  // length is known. A heading without text makes no section.
  if (!title.empty()) out.sections.push_back(Section{std::string(title), start, start, level});
}

std::pair<std::string, std::vector<Section>> html_to_text(std::string_view page) {
  const std::string lower = tavo_platform::utf8::ascii_lower(page);
  const std::string_view copy = lower;
  const std::size_t n = page.size();
  Out out;
  struct Drop {
    std::string name;
    std::uint64_t depth = 0;
  };
  std::optional<Drop> drop;

  std::size_t pos = 0;
  // For a '<' that starts no tag. Moving on by one byte leaves what follows to be read as text, as
  // in "a < b".
  auto literal_lt = [&] {
    if (!drop) out.push_text("<");
    pos += 1;
  };
  while (pos < n) {
    if (page[pos] != '<') {
      std::size_t end = page.find('<', pos);
      if (end == std::string_view::npos) end = n;
      if (!drop) out.push_text(page.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // Comments are passed over before the drop check, so an end tag inside one cannot close a
    // dropped element. The search starts at `pos`, which lets "<!-->" close itself; an unclosed
    // comment takes the rest of the page.
    if (copy.compare(pos, 4, "<!--") == 0 && n - pos >= 4) {
      std::size_t end = copy.find("-->", pos);
      pos = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    std::size_t i = pos + 1;
    bool closing = false;
    if (i < n && copy[i] == '/') {
      closing = true;
      ++i;
    }
    if (i >= n) {
      literal_lt();
      continue;
    }
    if (copy[i] == '!' || copy[i] == '?') {
      std::size_t end = copy.find('>', i);
      pos = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    std::size_t name_end = i;
    while (name_end < n && is_name_byte(copy[name_end])) ++name_end;
    if (name_end == i) {
      literal_lt();
      continue;
    }
    std::string_view name = copy.substr(i, name_end - i);
    // The tag's end: the first '>' outside quotes.
    std::size_t j = name_end;
    // A '>' inside quotes does not end the tag, as in <a title="x>y">. If a quote is never closed,
    // `j` reaches `n` and the tag takes the rest of the page.
    char quote = 0;
    while (j < n) {
      char c = copy[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++j;
    }
    bool self_closing = j < n && j > name_end && copy[j - 1] == '/';
    pos = j < n ? j + 1 : n;

    // Only tags with the dropped element's own name change the depth. In "<nav><nav></nav>x</nav>"
    // it goes 1, 2, 1, 0, so "x" is dropped as well.
    if (drop) {
      if (name == drop->name) {
        if (closing) {
          if (--drop->depth == 0) drop.reset();
        } else if (!self_closing) {
          ++drop->depth;
        }
      }
      continue;
    }
    if (closing) {
      if (std::uint8_t level = heading_level(name)) close_heading(out, level);
      if (in(kBlock, name)) out.break_line();
      continue;
    }
    if (in(kRawText, name)) {
      if (self_closing) continue;
      // Searching the lower-cased copy finds "</SCRIPT" too, and the later search for '>' allows
      // spaces before it. Without an end tag the scan finishes here, so a failed search is not
      // repeated.
      std::string needle = "</" + std::string(name);
      std::size_t close = copy.find(needle, pos);
      std::size_t gt = close == std::string_view::npos ? std::string_view::npos : copy.find('>', close);
      pos = gt == std::string_view::npos ? n : gt + 1;
      continue;
    }
    if (in(kDropped, name)) {
      if (!self_closing) drop = Drop{std::string(name), 1};
      continue;
    }
    // The line break must come before the heading's start is taken, so that the start is the
    // offset of the title's first character and not of the break before it.
    if (in(kBlock, name)) out.break_line();
    if (std::uint8_t level = heading_level(name)) {
      // Headings do not nest: a new h1 to h3 closes the open one whatever its level, with the
      // title it has so far.
      if (out.heading) close_heading(out, out.heading->level);
      out.heading = Out::OpenHeading{level, out.text.size()};
    }
  }
  if (out.heading) close_heading(out, out.heading->level);
  while (!out.text.empty() && (out.text.back() == '\n' || out.text.back() == ' ')) out.text.pop_back();
  // Runs after the trailing white space is trimmed, because section ends are bounded by the final
  // length, and before `text` is moved out.
  fix_sections(out.sections, out.text.size());
  return {std::move(out.text), std::move(out.sections)};
}

}  // namespace tavo_connectors::bookmark::html
