// The cursor reader: syntax, scalars, strings and positions. The record logic that drives it
// is in describe.hpp.
//
// Numbers are classified the way the protocol's peers classify them: a non-negative integer
// that fits 64 bits is unsigned, a negative one that fits is signed, and everything else (a
// fraction, an exponent, an integer too large for 64 bits, and "-0") is a double. A double that
// overflows fails with "number out of range"; one that underflows reads as zero.
#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "json/text.hpp"
#include "json/text_util.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_ipc::json {

// Walks a JSON text with one cursor, pos_, and yields either values or a single error with a
// message and perhaps a position. Reading methods skip whitespace with peek_ws(), choose by the
// byte they see and hand over to the parse methods, which leave the cursor just past what they
// took. A container is read as enter(), then next_key() or next_element() until `has` is false,
// then leave() and end_map() or end_seq(), which take the closing bracket. Syntax errors are
// placed at once, while data errors are first recorded without a position and placed by fix() in
// Direct mode. The error methods return false, so a caller can return their result directly.
std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Takes both letter cases; -1 marks a byte that is no hex digit, which hex4() turns into an
// invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that the error texts show as \u{..} escapes inside a quoted string: controls,
// invisible format characters and combining marks (which would otherwise attach to the quote).
bool shown_escaped(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  // Both ends of a range are inclusive, so a single code point has equal ends: 0x301 falls in
  // 0x300 to 0x36F and is escaped.
  static constexpr Range kRanges[] = {
      {0x00, 0x1F},       {0x7F, 0x9F},     {0xAD, 0xAD},     {0x300, 0x36F},     {0x483, 0x489},
      {0x591, 0x5BD},     {0x600, 0x605},   {0x610, 0x61A},   {0x61C, 0x61C},     {0x64B, 0x65F},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},   {0x180E, 0x180E}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
      {0x200B, 0x200F},   {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20F0},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xE0100, 0xE01EF},
  };
  for (const Range& r : kRanges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

// strtod in the "C" locale, for the rare numbers std::from_chars reports out of range (it
// does so for overflow and underflow alike; only overflow is an error).
double strtod_c(std::string_view text) {
  // Created once and kept for the life of the process. A fixed locale keeps `.` as the decimal
  // point whatever locale the process has set.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // The view points into the middle of the message, while strtod_l needs a terminating NUL, hence
  // the copy.
  std::string copy(text);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::string found_unsigned(std::uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string found_signed(std::int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string found_float(double v) {
  return fmt::format("floating point `{}`", shortest_f64(v));
}

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    // Moves i past the code point, so start to i is its exact byte range for the copy below.
    const std::uint32_t cp = tavo_platform::utf8::next_code_point(s, i);
    switch (cp) {
      case 0:
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    if (shown_escaped(cp)) {
      out.append(fmt::format("\\u{{{:x}}}", cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// ---- errors and positions

void Reader::place(std::size_t index) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  error_.line = line;
  error_.column = index - line_start;
}

bool Reader::fail_at(std::size_t index, Syntax code) {
  error_.message = std::string(syntax_text(code));
  place(index);
  return false;
}

// For errors found after the offending byte was consumed: pos_ already stands just behind it.
bool Reader::syntax_at(Syntax code) {
  return fail_at(pos_, code);
}

// For errors about a byte that was only looked at: one is added so that the position matches what
// syntax_at() would give after eating it. In `[1 2]` the cursor rests at offset 3, and the error
// is at column 4. At the end of the text the offset is capped to the text size.
bool Reader::syntax_peek(Syntax code) {
  return fail_at(std::min(text_.size(), pos_ + 1), code);
}

// Replaces any earlier error. Line and column 0 mean "not placed yet"; place() counts lines from
// 1, so the two cannot be confused.
bool Reader::fail(std::string message) {
  error_ = FrameError::Json{std::move(message), 0, 0};
  return false;
}

// Places a data error at the cursor, so what the caller has consumed by then decides the reported
// column. A position already set is kept, which lets enclosing readers call this again on the way
// out. In Buffered mode the error stays unplaced for the outer reader to deal with.
bool Reader::fix() {
  if (mode_ == Mode::Direct && !error_.has_position()) place(pos_);
  return false;
}

bool Reader::invalid_type(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

// Only records the message, as the missing and duplicate member errors do; the enclosing end_seq()
// or end_map() settles the position.
bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

bool Reader::missing_field(std::string_view name) {
  return fail(fmt::format("missing field `{}`", name));
}

bool Reader::duplicate_field(std::string_view name) {
  return fail(fmt::format("duplicate field `{}`", name));
}

bool Reader::unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected.append(", ");
      expected.append(fmt::format("`{}`", names[i]));
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", found, expected));
}

// An integer of the wrong size is a bad value, a double is a bad type. For a u8, 300 gives
// "invalid value: integer `300`, expected u8", whereas 1.5 is reported as an invalid type. So is
// -0, because it is classified as a double.
bool Reader::reject_number(const Number& n, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      invalid_value(found_unsigned(n.u), expected);
      break;
    case Number::Kind::Signed:
      invalid_value(found_signed(n.i), expected);
      break;
    case Number::Kind::Float:
      invalid_type(found_float(n.f), expected);
      break;
  }
  return fix();
}

// Describes the value at the cursor for a type error. Scalars are consumed, so the error lands
// after them; for arrays and objects the bracket stays unread, so it lands before them. A
// malformed scalar returns false with its own syntax error, which then replaces the type error.
bool Reader::found_text_here(std::string& found) {
  // The end of the text and a NUL byte both become 0 here and end as "expected value"; a caller
  // wanting the end-of-text message must test for it first.
  const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
  Number n;
  std::string_view s;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"':
      eat();
      if (!parse_string_body(s)) return false;
      found = found_string(s);
      return true;
    case '[':
      found = "sequence";
      return true;
    case '{':
      found = "map";
      return true;
    default:
      break;
  }
  if (c == '-') {
    eat();
    // The start offset goes back over the minus sign, because a double is converted again from its
    // full text.
    if (!parse_number(true, pos_ - 1, n)) return false;
  } else if (is_digit(static_cast<char>(c))) {
    if (!parse_number(false, pos_, n)) return false;
  } else {
    return syntax_peek(Syntax::ExpectedSomeValue);
  }
  found = n.kind == Number::Kind::Unsigned ? found_unsigned(n.u)
          : n.kind == Number::Kind::Signed ? found_signed(n.i)
                                           : found_float(n.f);
  return true;
}

bool Reader::invalid_type_here(std::string_view expected) {
  std::string found;
  if (!found_text_here(found)) return false;
  invalid_type(found, expected);
  return fix();
}

// ---- whitespace, containers

int Reader::peek_ws() {
  // The byte is returned unread and as unsigned, so 0xFF gives 255 and cannot be mistaken for the
  // -1 that marks the end.
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// The cursor must stand on the opening bracket, as after peek_ws(). The container that brings the
// counter to 0 is refused, so a counter starting at n admits n - 1 open levels. Buffered mode
// skips the test because it re-reads text that a Direct pass has already walked. Pair each success
// with leave().
bool Reader::enter() {
  --depth_left_;
  if (mode_ == Mode::Direct && depth_left_ == 0) return syntax_peek(Syntax::RecursionLimitExceeded);
  eat();
  return true;
}

// Moves to the next element and takes the comma before it, but never the closing bracket: that is
// left for end_seq() or the caller. Calling it again at the bracket gives `has` false again, which
// lets several trailing members be missing.
bool Reader::next_element(Seq& seq, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !seq.first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!seq.first) return syntax_peek(Syntax::ExpectedListCommaOrEnd);
    // No comma is due before the first element. In `[,1]` this branch still reports an element,
    // and the value reader then rejects the comma.
    seq.first = false;
  } else {
    return syntax_peek(Syntax::EofWhileParsingList);
  }
  // Reachable only after a comma, since a bracket without one returned at the top: this is `[1,]`.
  if (c == ']') return syntax_peek(Syntax::TrailingComma);
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  has = true;
  return true;
}

// Like next_element() for objects, with the key already read and the colon still to come. The key
// may view scratch_, which the next string parsed overwrites, so look it up before reading the
// member's value.
bool Reader::next_key(Seq& seq, bool& has, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !seq.first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!seq.first) return syntax_peek(Syntax::ExpectedObjectCommaOrEnd);
    seq.first = false;
  } else {
    return syntax_peek(Syntax::EofWhileParsingObject);
  }
  if (c == '"') {
    eat();
    if (!parse_string_body(key)) return false;
    has = true;
    return true;
  }
  if (c == '}') return syntax_peek(Syntax::TrailingComma);
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  return syntax_peek(Syntax::KeyMustBeAString);
}

bool Reader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::ExpectedColon);
}

// Closes an array whose elements were read with result `ok`; call leave() first. `consumed` is the
// number of elements taken and matters only in Buffered mode, where surplus elements are counted
// instead of being a syntax error.
bool Reader::end_seq(bool ok, Seq& seq, std::size_t consumed) {
  if (mode_ == Mode::Buffered) {
    if (!ok) return false;
    std::size_t remaining = 0;
    // Reads on to the bracket to learn the true length. With 2 elements consumed and 1 left over,
    // the error is "invalid length 3, expected 2 elements in sequence".
    for (bool has = true;;) {
      if (!next_element(seq, has)) return false;
      if (!has) break;
      if (!skip_value()) return false;
      ++remaining;
    }
    eat();
    if (remaining == 0) return true;
    return invalid_length(consumed + remaining, consumed == 1
                                                    ? std::string("1 element in sequence")
                                                    : fmt::format("{} elements in sequence", consumed));
  }
  if (ok) {
    const int c = peek_ws();
    if (c == ']') {
      eat();
      return true;
    }
    if (c == ',') {
      eat();
      // With the comma taken, `[1,2,]` is a trailing comma and `[1,2,3]` has trailing characters
      // at the 3, if the type takes two elements.
      return syntax_peek(peek_ws() == ']' ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    }
    return syntax_peek(c < 0 ? Syntax::EofWhileParsingList : Syntax::TrailingCharacters);
  }
  if (!error_.has_position()) {
    // The peers close the array before they place a data error, so its position is after
    // the closing bracket (or after a comma that follows in its place).
    const int c = peek_ws();
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      peek_ws();
    }
  }
  return fix();
}

// Closes an object after leave(). When the members were read to the end, next_key() has left the
// brace unread, so this must take it.
bool Reader::end_map(bool ok) {
  if (mode_ == Mode::Buffered) {
    if (!ok) return false;
    peek_ws();
    eat();
    return true;
  }
  if (ok) {
    const int c = peek_ws();
    if (c == '}') {
      eat();
      return true;
    }
    if (c == ',') return syntax_peek(Syntax::TrailingComma);
    return syntax_peek(c < 0 ? Syntax::EofWhileParsingObject : Syntax::TrailingCharacters);
  }
  // A missing member is noticed at the brace, so its error goes after it: `{}` without a required
  // member fails at column 2. A duplicate stops before its colon, so nothing is eaten and the
  // error stays behind the repeated key.
  if (!error_.has_position() && peek_ws() == '}') eat();
  return fix();
}

bool Reader::end_message() {
  if (peek_ws() >= 0) return syntax_peek(Syntax::TrailingCharacters);
  return true;
}

// ---- scalars

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return syntax_at(Syntax::EofWhileParsingValue);
    if (text_[pos_++] != expected) return syntax_at(Syntax::ExpectedSomeIdent);
  }
  return true;
}

// True means only that nothing was malformed; was_null tells whether a null was taken. Any other
// value, and the end of the text too, is left for the next reader to handle.
bool Reader::take_null(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  if (c == 't' || c == 'f') {
    eat();
    // Set before the rest of the word is checked, so `out` has changed even when this fails.
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return invalid_type_here("a boolean");
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  if (c == '-') {
    eat();
    return parse_number(true, pos_ - 1, out);
  }
  if (is_digit(static_cast<char>(c))) return parse_number(false, pos_, out);
  return invalid_type_here(expected);
}

bool Reader::read_float(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  // Integers are accepted where a double is wanted; above 2^53 the conversion may round.
  out = n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
        : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                         : n.f;
  return true;
}

// Checks the grammar by hand and gathers an integer on the way. The cursor is past any minus sign,
// while `start` is the offset of the whole number with its sign. Plain integers that fit are
// finished here; the rest go to float_value(), which converts the text from `start`.
bool Reader::parse_number(bool negative, std::size_t start, Number& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (pos_ >= text_.size()) return syntax_at(Syntax::EofWhileParsingValue);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  // `nonzero` records whether any digit before the exponent is other than 0, because a zero stays
  // zero however large its exponent.
  bool nonzero = false, long_integer = false, is_float = false;
  if (first == '0') {
    // A leading zero must stand alone: `01` fails at the 1.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return syntax_peek(Syntax::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the sum cannot wrap. The largest value is
      // 18446744073709551615: after its first 19 digits a final 5 still fits, but a 6 makes the
      // number a long integer, whose remaining digits are passed over and which is read as a
      // double.
      if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
        long_integer = true;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        break;
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return syntax_at(Syntax::InvalidNumber);
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      nonzero = nonzero || text_[pos_] != '0';
      ++pos_;
    }
    // At least one digit must follow the point, so `1.` and `1.e5` both fail.
    if (pos_ == digits) {
      return syntax_peek(pos_ >= text_.size() ? Syntax::EofWhileParsingValue : Syntax::InvalidNumber);
    }
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
      positive_exp = text_[pos_++] == '+';
    if (pos_ >= text_.size()) return syntax_at(Syntax::EofWhileParsingValue);
    if (!is_digit(text_[pos_++])) return syntax_at(Syntax::InvalidNumber);
    // Gathered only to notice an exponent beyond 32 bits; smaller ones are read again from the
    // text by float_value().
    std::int32_t exp = text_[pos_ - 1] - '0';
    constexpr std::int32_t kExpMax = std::numeric_limits<std::int32_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const std::int32_t digit = text_[pos_++] - '0';
      if (exp >= kExpMax / 10 && (exp > kExpMax / 10 || digit > kExpMax % 10)) {
        // An exponent beyond 32 bits: infinity is an error, the vanishing side reads as zero.
        if (nonzero && positive_exp) return syntax_at(Syntax::NumberOutOfRange);
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        out.kind = Number::Kind::Float;
        // Reached for a number such as 1e-99999999999, or for zero with any huge exponent. The
        // sign is kept.
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
  }
  if (!is_float && !long_integer) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
    } else if (significand == 0 || significand > kMinMagnitude) {
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::Signed;
      // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is named
      // directly.
      out.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(significand);
    }
    return true;
  }
  out.kind = Number::Kind::Float;
  return float_value(start, out.f);
}

// Converts the text from `start` to the cursor, which parse_number() must have moved to the
// number's end.
bool Reader::float_value(std::size_t start, double& out) {
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  auto res = std::from_chars(begin, end, out);
  // from_chars leaves `out` unset when out of range. The fallback gives infinity for 1e400, which
  // fails below, and zero for 1e-400, which is accepted.
  if (res.ec == std::errc::result_out_of_range) out = strtod_c(std::string_view(begin, end - begin));
  if (std::isinf(out)) return syntax_at(Syntax::NumberOutOfRange);
  return true;
}

// ---- strings

bool Reader::hex4(std::uint16_t& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return syntax_at(Syntax::EofWhileParsingString);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[pos_++]);
    if (v < 0) return syntax_at(Syntax::InvalidEscape);
    out = static_cast<std::uint16_t>((out << 4) | v);
  }
  return true;
}

// Decodes one escape onto the end of scratch_, with the backslash already consumed. Nothing is
// appended on failure.
bool Reader::parse_escape() {
  if (pos_ >= text_.size()) return syntax_at(Syntax::EofWhileParsingString);
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return syntax_at(Syntax::InvalidEscape);
  }
  std::uint16_t n1 = 0;
  if (!hex4(n1)) return false;
  // A low surrogate cannot come first; it means something only as the second half of a pair.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax_at(Syntax::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    tavo_platform::utf8::append(scratch_, n1);
    return true;
  }
  // A high surrogate must be followed by the escape of a low one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return syntax_at(Syntax::EofWhileParsingString);
    if (text_[pos_++] != expected) return syntax_at(Syntax::UnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_at(Syntax::LoneLeadingSurrogateInHexEscape);
  tavo_platform::utf8::append(scratch_,
                              0x10000 + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)));
  return true;
}

// Reads up to and over the closing quote, with the opening one already consumed. Without escapes
// the result views the message itself and nothing is copied; with them it views scratch_ and lasts
// only until the next string is parsed.
bool Reader::parse_string_body(std::string_view& out) {
  std::size_t start = pos_;
  bool copied = false;
  // Collects the bits of the raw bytes passed, so that a single test at the end tells whether
  // UTF-8 validation is needed.
  std::uint64_t high = 0;
  scratch_.clear();
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    std::size_t i = pos_;
    // Goes eight bytes at a time while a full block remains and holds nothing special; the byte
    // loop after it finds the exact stop and handles the tail.
    while (i + 8 <= size) {
      const std::uint64_t v = detail::load8(data + i);
      if (detail::has_string_special(v)) break;
      high |= v;
      i += 8;
    }
    while (i < size) {
      const unsigned char b = static_cast<unsigned char>(data[i]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      high |= b;
      ++i;
    }
    pos_ = i;
    if (pos_ == size) return syntax_at(Syntax::EofWhileParsingString);
    const char b = data[pos_];
    if (b == '"') {
      if (copied) {
        scratch_.append(data + start, pos_ - start);
        out = scratch_;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      // Escapes always decode to well-formed UTF-8; only raw bytes above 0x7F need a check.
      if ((high & detail::kHighs) && !tavo_platform::utf8::is_valid(out))
        return syntax_at(Syntax::InvalidUnicodeCodePoint);
      return true;
    }
    if (b == '\\') {
      // Saves the raw run before the escape. For `a\nb` scratch_ gets the a, then the newline, and
      // the b when the quote is reached.
      scratch_.append(data + start, pos_ - start);
      copied = true;
      ++pos_;
      if (!parse_escape()) return false;
      // The next raw run begins behind the escape, so its source characters are not copied.
      start = pos_;
      continue;
    }
    ++pos_;
    return syntax_at(Syntax::ControlCharacterWhileParsingString);
  }
}

bool Reader::read_string_view(std::string_view& out) {
  const int c = peek_ws();
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  if (c != '"') return invalid_type_here("a string");
  eat();
  return parse_string_body(out);
}

// Copies the text out, since the view may not outlive the next string. On failure `out` is left as
// it was.
bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  out.assign(view);
  return true;
}

// Passes over one value of any type but checks it as strictly as a wanted one, numbers out of
// range and invalid UTF-8 included. Nested values recurse, with enter() limiting the depth in
// Direct mode.
bool Reader::skip_value() {
  const int c = peek_ws();
  if (c < 0) return syntax_peek(Syntax::EofWhileParsingValue);
  Number n;
  std::string_view s;
  Seq seq;
  bool has = false;
  switch (c) {
    case 'n':
      eat();
      return parse_ident("ull");
    case 't':
      eat();
      return parse_ident("rue");
    case 'f':
      eat();
      return parse_ident("alse");
    case '-':
      eat();
      return parse_number(true, pos_ - 1, n);
    case '"':
      eat();
      return parse_string_body(s);
    case '[':
      if (!enter()) return false;
      for (;;) {
        if (!next_element(seq, has)) return false;
        if (!has) break;
        if (!skip_value()) return false;
      }
      leave();
      // next_element() stopped at the bracket without taking it, so it is consumed here; the
      // object branch does the same with its brace.
      eat();
      return true;
    case '{':
      if (!enter()) return false;
      for (;;) {
        if (!next_key(seq, has, s)) return false;
        if (!has) break;
        if (!object_colon() || !skip_value()) return false;
      }
      leave();
      eat();
      return true;
    default:
      break;
  }
  if (is_digit(static_cast<char>(c))) return parse_number(false, pos_, n);
  return syntax_peek(Syntax::ExpectedSomeValue);
}

}  // namespace tavo_ipc::json
