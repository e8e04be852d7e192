// Percent-encode sets, the form codec and percent-decoding.
#include "url/percent.hpp"

#include "tavo_core/url.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::url {

namespace {

// Most sets build on a narrower one: Path and SpecialQuery on Query, then Userinfo, Component and
// Form in turn. Fragment stands apart, with '`' but without '#'. '%' first appears in Component,
// through the range '$' to '&', so an escape such as "%41" already in a path stays as it is, while
// the form codec turns its '%' into "%25".
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, part of every set
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::Form:
      return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' has to become a space before percent-decoding, or the plus that "%2B" stands for would be
// lost too: "a+b%2Bc" gives "a b+c". The decoded bytes may be ill-formed UTF-8, hence the lossy
// conversion.
std::string form_piece(std::string_view s) {
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return tavo_platform::utf8::to_lossy(percent_decode(plus));
}

}  // namespace

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  tavo_platform::utf8::append(bytes, c);
  if (!in_set(c, set)) {
    out += bytes;
    return;
  }
  // One escape per UTF-8 byte, not per code point: U+00E9 becomes "%C3%A9".
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is no error and is copied as it stands, as in "100%"
    // or "%zz".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

FormPairs form_decode(std::string_view query) {
  FormPairs pairs;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(i, end - i);
    i = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, eq is npos, so the
    // whole piece is the name and the value is empty.
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_piece(name), form_piece(value));
  }
  return pairs;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = tavo_platform::utf8::next_code_point(text, i);
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, c, EncodeSet::Form);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // The '=' is written even for an empty name and value, so `out` is non-empty after the first
    // pair and no separator is missed.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace tavo_core::url
