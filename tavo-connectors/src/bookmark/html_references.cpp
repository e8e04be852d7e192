// Character references, decoded the way Python's html.unescape decodes them (that function is the
// test oracle). The table is generated from the same Python module (html_entities.inc).
#include <algorithm>
#include <cstring>
#include <string>

#include "tavo_connectors/bookmark/html.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_connectors::bookmark::html {

namespace {

#include "bookmark/html_entities.inc"

const char* find_named(std::string_view name) {
  auto it = std::lower_bound(
      std::begin(kNamedReferences), std::end(kNamedReferences), name,
      [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  if (it != std::end(kNamedReferences) && std::string_view(it->name) == name) return it->text;
  return nullptr;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A name character of the decoder's pattern: anything but tab, LF, FF, space, '<', '&', '#', ';'.
bool is_name_char(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';';
}

void append_numeric(std::string& out, std::string_view digits, int radix) {
  // Any value past U+10FFFF decodes alike, so saturate instead of overflowing.
  std::uint64_t num = 0;
  for (char c : digits) {
    num = num * static_cast<std::uint64_t>(radix) +
          static_cast<std::uint64_t>(radix == 16 ? hex_value(c) : c - '0');
    if (num > 0x110000) num = 0x110000;
  }
  for (const CharrefFix& f : kCharrefFixes) {
    if (f.from == num) {
      tavo_platform::utf8::append(out, f.to);
      return;
    }
  }
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    tavo_platform::utf8::append(out, 0xFFFD);
    return;
  }
  if (std::find(std::begin(kDroppedCodePoints), std::end(kDroppedCodePoints), num) !=
      std::end(kDroppedCodePoints)) {
    return;
  }
  tavo_platform::utf8::append(out, static_cast<char32_t>(num));
}

// Decodes the reference after the '&' at raw[i]; returns the index after what it consumed, or i + 1
// with a literal '&' written when nothing there is a reference.
std::size_t decode_one(std::string_view raw, std::size_t i, std::string& out) {
  std::size_t p = i + 1;
  if (p < raw.size() && raw[p] == '#') {
    std::size_t q = p + 1;
    int radix = 10;
    if (q < raw.size() && (raw[q] == 'x' || raw[q] == 'X')) {
      radix = 16;
      ++q;
    }
    std::size_t start = q;
    while (q < raw.size() && (radix == 16 ? is_hex(raw[q]) : is_digit(raw[q]))) ++q;
    if (q == start) {
      out += '&';
      return i + 1;
    }
    append_numeric(out, raw.substr(start, q - start), radix);
    if (q < raw.size() && raw[q] == ';') ++q;
    return q;
  }
  std::size_t q = p;
  while (q < raw.size() && q - p < 32 && is_name_char(raw[q])) ++q;
  if (q == p) {
    out += '&';
    return i + 1;
  }
  if (q < raw.size() && raw[q] == ';') ++q;
  std::string_view s = raw.substr(p, q - p);
  if (const char* text = find_named(s)) {
    out += text;
    return q;
  }
  for (std::size_t x = s.size() - 1; x > 1; --x) {
    if (const char* text = find_named(s.substr(0, x))) {
      out += text;
      out += s.substr(x);
      return q;
    }
  }
  out += '&';
  out += s;
  return q;
}

}  // namespace

std::string decode_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out += raw.substr(i);
      break;
    }
    out += raw.substr(i, amp - i);
    i = decode_one(raw, amp, out);
  }
  return out;
}

}  // namespace tavo_connectors::bookmark::html
