// The compact JSON writer and the text helpers it shares with the reader.
//
// Strings: only the quotation mark, the backslash and the control characters are escaped (the
// five short forms \b \t \n \f \r, the others as \u00xx in lower case); every other character
// is written as its UTF-8 bytes, "/" included. Floats: the shortest digits that read back to
// the same value (std::to_chars), laid out as the protocol's peers print them: plain notation
// for moderate magnitudes ("0.1", "100.0"), exponent notation beyond ("1e20", "1.5e-7").
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json/text.hpp"
#include "json/text_util.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_ipc::json {

namespace detail {

void layout_shortest(std::string& out, std::string_view digits, int kk, int max_kk, int min_kk) {
  const int n = static_cast<int>(digits.size());
  const int k = kk - n;
  if (k >= 0 && kk <= max_kk) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_kk) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (kk > min_kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, res.ptr);
  }
}

namespace {

// Splits std::to_chars' scientific output ("1.2345e+20") into its digits and the weight of
// the first digit.
template <class F>
void append_shortest(std::string& out, F v, int max_kk, int min_kk) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  if (v < 0) out.push_back('-');
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  layout_shortest(out, digits, exponent + 1, max_kk, min_kk);
}

}  // namespace

}  // namespace detail

std::string shortest_f64(double v) {
  std::string out;
  detail::append_shortest(out, v, 16, -5);
  return out;
}

void Writer::integer(std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::integer(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) return null();
  detail::append_shortest(out_, v, 13, -6);
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) return null();
  detail::append_shortest(out_, v, 16, -5);
}

void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t i = 0, run = 0;
  const auto flush = [&] {
    if (i > run) out_.append(s.substr(run, i - run));
  };
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      const std::uint64_t v = detail::load8(s.data() + i);
      if (((v & detail::kHighs) | detail::has_string_special(v)) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const int n = tavo_platform::utf8::sequence_length(s, i);
      if (n > 0) {
        i += static_cast<std::size_t>(n);
        continue;
      }
      flush();
      out_.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
      run = i;
      continue;
    }
    flush();
    switch (b) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[b >> 4]);
        out_.push_back(kHex[b & 0xF]);
    }
    ++i;
    run = i;
  }
  flush();
  out_.push_back('"');
}

}  // namespace tavo_ipc::json
