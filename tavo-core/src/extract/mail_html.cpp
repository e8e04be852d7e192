// A forward scanner, not a tree parser: mail HTML is often malformed, and a body only needs its
// words and rough line structure to be searchable.
#include "mail_html.hpp"

#include <charconv>

#include "tavo_platform/utf8.hpp"

namespace tavo_core::extract::mail {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The match is exact, so the caller passes the name already in lower case.
bool is_block(std::string_view tag) {
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside", "blockquote", "br",      "dd",    "div", "dl",     "dt",
      "footer",  "h1",      "h2",    "h3",         "h4",      "h5",    "h6",  "header", "hr",
      "li",      "ol",      "p",     "pre",        "section", "table", "tr",  "ul"};
  for (auto b : kBlocks) {
    if (tag == b) return true;
  }
  return false;
}

// Two results are not characters to print: 0 is a known reference that produces no output (shy),
// and U+FFFF is an unknown name. Matching is case-sensitive.
char32_t named_reference(std::string_view name) {
  static constexpr std::pair<std::string_view, char32_t> kNames[] = {
      {"amp", U'&'},         {"lt", U'<'},
      {"gt", U'>'},          {"quot", U'"'},
      {"apos", U'\''},       {"nbsp", U' '},
      {"copy", U'\u00A9'},   {"reg", U'\u00AE'},
      {"trade", U'\u2122'},  {"mdash", U'\u2014'},
      {"ndash", U'\u2013'},  {"hellip", U'\u2026'},
      {"laquo", U'\u00AB'},  {"raquo", U'\u00BB'},
      {"ldquo", U'\u201C'},  {"rdquo", U'\u201D'},
      {"lsquo", U'\u2018'},  {"rsquo", U'\u2019'},
      {"middot", U'\u00B7'}, {"bull", U'\u2022'},
      {"times", U'\u00D7'},  {"yen", U'\u00A5'},
      {"euro", U'\u20AC'},   {"pound", U'\u00A3'},
      {"deg", U'\u00B0'},    {"shy", 0}};
  for (const auto& [n, c] : kNames) {
    if (name == n) return c;
  }
  return U'\uFFFF';
}

// Folds whitespace while collecting output. A run is only noted in pending_space_ and written as
// one space once the next visible character arrives, so "a \n b" becomes "a b" and a run before a
// line break vanishes.
class Builder {
 public:
  void text_char(char32_t c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      pending_space_ = !line_start();
      return;
    }
    if (pending_space_) out_.push_back(' ');
    pending_space_ = false;
    tavo_platform::utf8::append(out_, c);
  }
  void text_bytes(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) text_char(tavo_platform::utf8::next_code_point(s, i));
  }
  // After "a", the first call gives "a\n", the second "a\n\n", and a third changes nothing. Breaks
  // before any text are ignored.
  void line_break() {
    pending_space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    // At most one empty line in a row.
    if (out_.empty() || out_.ends_with("\n\n")) return;
    out_.push_back('\n');
  }
  // Non-empty text ends in exactly one newline. The buffer is moved out, so the builder is
  // finished after this call.
  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    if (!out_.empty()) out_.push_back('\n');
    return std::move(out_);
  }

 private:
  bool line_start() const { return out_.empty() || out_.back() == '\n'; }
  std::string out_;
  bool pending_space_ = false;
};

// Decodes the reference starting at html[i] == '&'; advances i past it. Unknown references are
// kept as written.
void reference(std::string_view html, std::size_t& i, Builder& b) {
  const auto semi = html.find(';', i);
  // The length limit keeps a bare ampersand from pairing with a semicolon much further along in
  // the text.
  if (semi == std::string_view::npos || semi - i > 32) {
    b.text_char(U'&');
    ++i;
    return;
  }
  const std::string_view body = html.substr(i + 1, semi - i - 1);
  char32_t c = U'\uFFFF';
  if (body.starts_with('#') && body.size() > 1) {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    std::uint32_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    // All the digits must parse: "#12a", "#x" and a number too big for 32 bits leave c at U+FFFF.
    // "#x2014" gives 0x2014, while zero or a value above 0x10FFFF becomes U+FFFD.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size())
      c = (v == 0 || v > 0x10FFFF) ? 0xFFFD : v;
  } else {
    c = named_reference(body);
  }
  if (c == U'\uFFFF') {
    b.text_char(U'&');
    // Only the ampersand is consumed, so the caller's loop reads the rest as ordinary text.
    ++i;
    return;
  }
  if (c != 0) b.text_char(c);
  i = semi + 1;
}

}  // namespace

// One pass in which i only moves forward: each turn consumes a text run, a reference, a comment or
// a tag.
std::string html_to_text(std::string_view html) {
  Builder b;
  std::size_t i = 0;
  std::string skip_until;  // closing tag whose content is dropped ("script", "style", "head")
  while (i < html.size()) {
    const char c = html[i];
    if (c != '<') {
      if (!skip_until.empty()) {
        ++i;
      } else if (c == '&') {
        reference(html, i, b);
      } else {
        const auto next = html.find_first_of("<&", i);
        const auto end = next == std::string_view::npos ? html.size() : next;
        b.text_bytes(html.substr(i, end - i));
        i = end;
      }
      continue;
    }
    // Tested before tags because a comment may itself contain '>'. An unterminated one swallows
    // the rest of the input.
    if (html.substr(i).starts_with("<!--")) {
      const auto e = html.find("-->", i + 4);
      i = e == std::string_view::npos ? html.size() : e + 3;
      continue;
    }
    const auto close = html.find('>', i);
    if (close == std::string_view::npos) break;
    std::string_view tag = html.substr(i + 1, close - i - 1);
    i = close + 1;
    const bool end_tag = tag.starts_with('/');
    if (end_tag) tag.remove_prefix(1);
    std::size_t n = 0;
    while (n < tag.size() && !is_space(tag[n]) && tag[n] != '/') ++n;
    const std::string name = tavo_platform::utf8::ascii_lower(tag.substr(0, n));
    if (!skip_until.empty()) {
      // Other tags inside a dropped element are ignored, so a style block within head does not end
      // the skipping early.
      if (end_tag && name == skip_until) skip_until.clear();
      continue;
    }
    if (!end_tag && (name == "script" || name == "style" || name == "head" || name == "title")) {
      // A self-closed tag has no closing tag to wait for.
      if (!tag.ends_with('/')) skip_until = name;
      continue;
    }
    // Opening and closing tags both break the line, so in "<div>a</div>b" the b starts a new one.
    if (is_block(name)) {
      b.line_break();
      // The second break leaves an empty line: "a<p>b" becomes "a\n\nb".
      if (name == "p" || name == "tr" || name == "table") b.line_break();
    } else if (name == "td" || name == "th") {
      // Keeps neighbouring cells apart on one line; at the start of a line the space is dropped.
      b.text_char(U' ');
    }
  }
  return b.finish();
}

}  // namespace tavo_core::extract::mail
