// The JSON text layer of the protocol: a compact writer and a cursor reader over one message.
//
// Every protocol record is read straight from the message text by the reader below, driven by
// the record descriptions of describe.hpp; no tree of the message is ever built. The reader
// keeps the wording and the positions of the protocol's error texts: each error is one line,
// "<message> at line L column C", where C counts the bytes of line L that the reader had taken
// when it stopped. How a position is chosen:
//   - syntax errors point at the byte just taken ("at") or at the byte just peeked ("peek");
//   - data errors (wrong type, out of range, missing or duplicate member, wrong length, unknown
//     kind) are made without a position and take the reader's place when they leave the value
//     that was being read (`fix`): after a scalar, after the closing bracket of a record;
//   - a reader in buffered mode (the second pass over a union's object, see describe.hpp) never
//     assigns positions; its errors take the place just after the union object, or none at
//     all when the union is the whole message.
//
// The reader never allocates in proportion to nesting: arrays and objects may nest 127 deep,
// the 128th level fails with "recursion limit exceeded". Strings must be valid UTF-8 with valid
// escapes (surrogate pairs combined, lone surrogates refused), also inside skipped members.
//
// This header deliberately avoids <expected>: the fuzz build compiles the reader with a clang
// whose library support lacks std::expected. Failures are reported as `false` plus the error
// held by the reader, a FrameError::Json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tavo_ipc/error.hpp"

namespace tavo_ipc::json {

// How deep arrays and objects may nest in a message; the next level fails with
// "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// Appends compact JSON to a string. Writing cannot fail: text that is not valid UTF-8 (file
// names on Linux are bytes) is written with each maximal invalid sequence replaced by U+FFFD,
// and a non-finite float is written as null.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s); }
  void null() { out_.append("null"); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void integer(std::uint64_t v);
  void integer(std::int64_t v);
  void f32(float v);   // shortest digits that read back to the same 32-bit value
  void f64(double v);  // shortest digits that read back to the same 64-bit value
  void string(std::string_view s);
  // `"name":` for a member name the program itself declares (plain ASCII, nothing to escape).
  void key(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// The JSON reader's own syntax errors (their texts are in json_reader.cpp).
enum class Syntax : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// The text of one of the reader's own syntax errors ("recursion limit exceeded", …).
std::string_view syntax_text(Syntax code);

// A JSON number as the text classifies it: a non-negative integer that fits 64 bits, a negative
// one that fits, or anything else (fraction, exponent, too large, and "-0") as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The cursor. Every `bool` operation returns false on failure and leaves the error in `error()`.
class Reader {
 public:
  enum class Mode : std::uint8_t {
    Direct,    // reading the message itself: errors get positions
    Buffered,  // re-reading a union's members after its kind is known: errors get none
  };

  // Iteration state of one array or object (whether the first element is still to come).
  struct Seq {
    bool first = true;
  };

  explicit Reader(std::string_view text, Mode mode = Mode::Direct, std::size_t start = 0)
      : text_(text), pos_(start), mode_(mode) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  bool buffered() const { return mode_ == Mode::Buffered; }
  // Whether the reader stands inside an array or object (not at the message's own level).
  bool nested() const { return depth_left_ <= kMaxDepth; }
  const FrameError::Json& error() const { return error_; }
  FrameError::Json take_error() { return std::move(error_); }
  // Takes over the error of another reader over the same text (the second pass of a union).
  bool adopt_error(Reader& other) {
    error_ = other.take_error();
    return false;
  }

  // Skips whitespace and returns the next byte (0..255), or -1 at the end of the text.
  int peek_ws();
  void eat() { ++pos_; }

  // ---- errors (each returns false)
  bool syntax_at(Syntax code);     // position: the bytes taken so far
  bool syntax_peek(Syntax code);   // position: including the byte just peeked
  bool fail(std::string message);  // a data error, still without a position
  bool fix();                      // gives a position-less error the current place (direct mode)
  bool invalid_type_here(std::string_view expected);  // takes the scalar found, then fails
  bool invalid_type(std::string_view found, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_variant(std::string_view found, std::span<const std::string_view> names);
  bool reject_number(const Number& n, std::string_view expected);  // wrong width or type

  // ---- containers (the current byte, from peek_ws, must be the bracket)
  bool enter();  // takes '[' or '{' one level deeper; fails past the nesting limit
  void leave() { ++depth_left_; }
  bool next_element(Seq& seq, bool& has);
  // Reads the next member name; the view stays valid until the next string is read.
  bool next_key(Seq& seq, bool& has, std::string_view& key);
  bool object_colon();
  // Closes an array after its reader is done: `ok` is that reader's result, `consumed` the
  // number of elements it took. Direct mode wants the ']' next; buffered mode counts what is
  // left and fails with the length error. On failure the error is given its position.
  bool end_seq(bool ok, Seq& seq, std::size_t consumed);
  bool end_map(bool ok);
  bool end_message();  // only whitespace may follow the value

  // ---- scalars
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expected);  // a number, or the invalid-type error
  bool read_float(double& out, std::string_view expected);
  bool read_string(std::string& out);
  bool read_string_view(std::string_view& out);  // valid until the next string is read
  // If the next value is null, takes it and sets `was_null`.
  bool take_null(bool& was_null);
  // Takes one whole value of any kind, checking it like any other (syntax, UTF-8, nesting).
  bool skip_value();

 private:
  bool parse_ident(std::string_view rest);
  bool parse_number(bool negative, std::size_t start, Number& out);
  bool float_value(std::size_t start, double& out);
  bool parse_string_body(std::string_view& out);
  bool parse_escape();
  bool hex4(std::uint16_t& out);
  bool found_text_here(std::string& found);
  bool fail_at(std::size_t index, Syntax code);
  void place(std::size_t index);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth + 1;
  Mode mode_;
  std::string scratch_;
  FrameError::Json error_;
};

// How the reading errors name a value that was found: "integer `5`", "floating point `1.0`",
// "string \"x\"" (quoted and escaped the way the error texts always show strings).
std::string found_unsigned(std::uint64_t v);
std::string found_signed(std::int64_t v);
std::string found_float(double v);
std::string found_string(std::string_view s);

// The shortest text of a double that reads back to it, in the layout the error texts use
// ("1.0", "1e20", "0.001", "1.8446744073709552e19").
std::string shortest_f64(double v);

}  // namespace tavo_ipc::json
