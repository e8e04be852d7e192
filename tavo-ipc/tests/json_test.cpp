// The JSON text layer: syntax errors and their positions, strings, numbers at their limits,
// nesting depth, and the compact writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "message_codec.hpp"
#include "tavo_ipc/envelope.hpp"

namespace tavo_ipc::json {
namespace {

// The error text of reading `text` as T, or "ok" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  // The result tests true when the text read. On failure the text comes from the error's cause, so
  // a test that expects a failure also relies on that cause being present.
  auto got = from_json_bytes<T>(text);
  return got ? std::string("ok") : got.error().cause().value();
}

// The argument's static type picks the format, so callers spell it out: a float 0.1f and a double
// 0.1 go through different number rules.
template <class T>
std::string write(const T& v) {
  return to_json_bytes(v);
}

TEST(JsonSyntax, ErrorsCarryTheReadersPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\"abc\" x", "trailing characters at line 1 column 7"},
      {"\"abc\" \n\t\r ", "ok"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[1,2", "invalid type: sequence, expected a string at line 1 column 0"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"{\n  \"id\": -1\n}", "invalid value: integer `-1`, expected u64 at line 2 column 10"},
  };
  for (const Case& c : cases) {
    // Only the object case needs a record as its target. The others read as a string, which is why
    // "[1,2" fails on its type before its missing bracket matters.
    if (c.text.starts_with("{")) {
      EXPECT_EQ(read_error<Request>(c.text), c.error) << c.text;
    } else {
      EXPECT_EQ(read_error<std::string>(c.text), c.error) << c.text;
    }
  }
  // A literal's spelling is checked before its type: "nul" could not become a bool anyway, yet it
  // reports the end of input, and "nulx" reports the byte that differs, at column 4.
  EXPECT_EQ(read_error<bool>("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read_error<bool>("nulx"), "expected ident at line 1 column 4");
  EXPECT_EQ(read_error<bool>("tru"), "EOF while parsing a value at line 1 column 3");
  // A comma commits the reader to another element, so "[true,]" fails at the bracket in column 7
  // and not at the comma in column 6.
  EXPECT_EQ(read_error<std::vector<bool>>("[true,]"), "trailing comma at line 1 column 7");
  EXPECT_EQ(read_error<std::vector<bool>>("[true false]"), "expected `,` or `]` at line 1 column 7");
  EXPECT_EQ(read_error<std::vector<bool>>("[true"), "EOF while parsing a list at line 1 column 5");
  EXPECT_EQ(read_error<Request>("{\"id\" 1}"), "expected `:` at line 1 column 7");
  EXPECT_EQ(read_error<Request>("{\"id\":1,}"), "trailing comma at line 1 column 9");
  EXPECT_EQ(read_error<Request>("{\"id\":1 \"x\"}"), "expected `,` or `}` at line 1 column 9");
  EXPECT_EQ(read_error<Request>("{1:2}"), "key must be a string at line 1 column 2");
  // The missing `body` is not reported here, because the input ends before the object closes.
  EXPECT_EQ(read_error<Request>("{\"id\":1"), "EOF while parsing an object at line 1 column 7");
}

TEST(JsonStrings, EscapesAndUtf8) {
  struct Case {
    std::string text;
    std::string value;  // when it reads
    std::string error;  // when it does not
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t", ""},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD", ""},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", ""},
      {R"("\u0000")", std::string(1, '\0'), ""},
      {"\"\xC3\xA9 \xE4\xB8\xAD\"", "\xC3\xA9 \xE4\xB8\xAD", ""},
      {R"("\uDE00")", "", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD83Dx")", "", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD83D\u0041")", "", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD83D)", "", "EOF while parsing a string at line 1 column 7"},
      {R"("\x")", "", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "", "invalid escape at line 1 column 6"},
      {R"("\u12")", "", "EOF while parsing a string at line 1 column 6"},
      {"\"a\x01z\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xFF\"", "", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\xAF\"", "", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xED\xA0\x80\"", "", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
  };
  for (const Case& c : cases) {
    auto got = from_json_bytes<std::string>(c.text);
    if (c.error.empty()) {
      // The assertion returns from the test on failure, so the dereference below is reached with a
      // value present. The streamed message is evaluated on failure alone, which keeps error()
      // from being called on a success.
      ASSERT_TRUE(got) << c.text << ": " << got.error().cause().value();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().cause().value(), c.error) << c.text;
    }
  }
}

// Request does not declare `x`, but its value still goes through the full syntax check, down to
// nested arrays and objects. Dropping that check would let malformed text pass whenever it sat in
// a member the reader ignores.
TEST(JsonStrings, SkippedMembersAreCheckedToo) {
  EXPECT_EQ(read_error<Request>("{\"x\":\"\\uDE00\",\"id\":1}"),
            "lone leading surrogate in hex escape at line 1 column 12");
  EXPECT_EQ(read_error<Request>("{\"x\":\"\xFF\"}"), "invalid unicode code point at line 1 column 8");
  EXPECT_EQ(read_error<Request>("{\"x\":[1,{\"a\":tru}]}"), "expected ident at line 1 column 17");
}

TEST(JsonNumbers, IntegersAtTheirLimits) {
  struct Case {
    std::string text;
    std::string u64, i64, u32;  // the outcome for each member type
  };
  // Two kinds of failure are kept apart. An integer that fits u64 or i64 but not the target is an
  // invalid value, as 4294967296 (2^32) is for u32. Text outside both ranges turns into a floating
  // point number and is an invalid type, as 18446744073709551616 (2^64) is. "-0", "1.0" and "1e3"
  // are also floating point, whatever their mathematical value.
  const Case cases[] = {
      {"0", "ok", "ok", "ok"},
      {"4294967295", "ok", "ok", "ok"},
      {"4294967296", "ok", "ok", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"9223372036854775807", "ok", "ok",
       "invalid value: integer `9223372036854775807`, expected u32 at line 1 column 19"},
      {"9223372036854775808", "ok",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19"},
      {"18446744073709551615", "ok",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20",
       "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", "ok",
       "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20", "ok",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20",
       "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 3",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3",
       "invalid type: string \"5\", expected i64 at line 1 column 3",
       "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {"null", "invalid type: null, expected u64 at line 1 column 4",
       "invalid type: null, expected i64 at line 1 column 4",
       "invalid type: null, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 0",
       "invalid type: sequence, expected i64 at line 1 column 0",
       "invalid type: sequence, expected u32 at line 1 column 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error<std::uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(read_error<std::int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(read_error<std::uint32_t>(c.text), c.u32) << c.text;
  }
  // The table proves that the limits read, not what they read as; these lines compare the values,
  // so a wrapped or clamped result would show.
  EXPECT_EQ(*from_json_bytes<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*from_json_bytes<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(JsonNumbers, SyntaxAndFloats) {
  // A leading zero must stand alone, so the second digit of "01" is the fault.
  EXPECT_EQ(read_error<double>("01"), "invalid number at line 1 column 2");
  EXPECT_EQ(read_error<double>("-"), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(read_error<double>("-x"), "invalid number at line 1 column 2");
  EXPECT_EQ(read_error<double>("1."), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_error<double>("1.x"), "invalid number at line 1 column 3");
  EXPECT_EQ(read_error<double>("1e"), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_error<double>("1e+x"), "invalid number at line 1 column 4");
  EXPECT_EQ(read_error<double>("1e400"), "number out of range at line 1 column 5");
  // The exponent alone is too large here, and the error is raised at its tenth digit: two bytes
  // for "1e" plus ten digits give column 12.
  EXPECT_EQ(read_error<double>("1e99999999999"), "number out of range at line 1 column 12");
  // Too small a number rounds to zero without an error, unlike one that is too large. A zero
  // mantissa gives zero for an exponent that would be out of range after any other digit.
  EXPECT_EQ(*from_json_bytes<double>("1e-400"), 0.0);
  EXPECT_EQ(*from_json_bytes<double>("0e99999999999"), 0.0);
  EXPECT_EQ(*from_json_bytes<double>("-2.5E+2"), -250.0);
  EXPECT_EQ(*from_json_bytes<double>("123456789012345678901234567890"), 1.2345678901234568e29);
  EXPECT_EQ(*from_json_bytes<float>("0.1"), 0.1f);
  EXPECT_EQ(*from_json_bytes<float>("7"), 7.0f);
  // The range check is made against double: 1e300 fits there and becomes infinity when narrowed to
  // float, while 1e400 above is an error.
  EXPECT_TRUE(std::isinf(*from_json_bytes<float>("1e300")));
  EXPECT_EQ(read_error<float>("true"), "invalid type: boolean `true`, expected f32 at line 1 column 4");
}

TEST(JsonNesting, DepthLimitIs127) {
  // The envelope is the first level; an undeclared member adds the rest.
  const std::string prefix = R"({"id":1,"body":{"type":"status"},"x":)";
  // The body object has closed before `x` starts, so the brackets nest inside the envelope alone:
  // 126 of them make 127 levels, and 127 make one too many.
  const auto nested = [&](int levels) {
    return prefix + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(read_error<Request>(nested(126)), "ok");
  // The error sits on the first bracket that goes too deep, which is the 127th after the prefix,
  // and not at the end of the text.
  EXPECT_EQ(read_error<Request>(nested(127)),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  // Inside a union object (checked in its first pass) the same limit holds.
  const std::string bare = R"({"type":"status","x":)";
  // Here the union object itself is the first level, so the bracket counts match those of the
  // envelope case.
  EXPECT_EQ(read_error<RequestBody>(bare + std::string(126, '[') + std::string(126, ']') + "}"), "ok");
  EXPECT_EQ(read_error<RequestBody>(bare + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(bare.size() + 127));
}

TEST(JsonWriter, StringsEscapeOnlyWhatMustBe) {
  EXPECT_EQ(write(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\"");
  // The explicit length is needed because building from the literal alone would stop at the NUL
  // and give an empty string.
  EXPECT_EQ(write(std::string("\0", 1)), "\"\\u0000\"");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Bytes that validly begin a sequence but are cut short share one replacement: E2 82 gives one.
  // ED cannot be followed by A0, so ED, A0 and 80 are replaced one by one. The split literal after
  // \xFF keeps the letter b from being read as another hex digit.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a three-byte sequence cut short: one replacement
      {"\xE2\x82(", r + "("},
      {"\xED\xA0\x80", r + r + r},  // an encoded surrogate: each byte
      {"\xF0\x9F\x98", r},          // four-byte sequence cut short
      {"\xC0\xAF", r + r},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    const std::string text = write(c.in);
    EXPECT_EQ(text, "\"" + c.out + "\"");
    // Replacement loses the original bytes, so the check is that the text reads, not that it
    // equals the input.
    EXPECT_TRUE(from_json_bytes<std::string>(text)) << "the writer's output reads back";
  }
}

TEST(JsonWriter, NumbersAndFloats) {
  // The minimum is built by subtraction because its positive digits do not fit int64_t as a
  // literal.
  EXPECT_EQ(write(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(write(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  struct F32 {
    float v;
    const char* text;
  };
  // Floats use the shortest digits that read back to the same float; widening 0.1f to double first
  // would print extra digits. Plain notation holds up to 1e12 and down to 1.5e-6 in these cases,
  // with exponents at 1e13 and 1e-7.
  for (const F32& c :
       {F32{0.1f, "0.1"}, F32{1.0f, "1.0"}, F32{16777216.0f, "16777216.0"}, F32{1e12f, "1000000000000.0"},
        F32{1e13f, "1e13"}, F32{1e20f, "1e20"}, F32{1.5e-6f, "0.0000015"}, F32{1e-7f, "1e-7"},
        F32{-0.0f, "-0.0"}, F32{0.3f, "0.3"}, F32{3.4028235e38f, "3.4028235e38"}}) {
    EXPECT_EQ(write(c.v), c.text);
    // Equality treats -0.0 and 0.0 as the same, so the sign is covered by the text comparison
    // above.
    EXPECT_EQ(*from_json_bytes<float>(c.text), c.v) << c.text;
  }
  struct F64 {
    double v;
    const char* text;
  };
  // Doubles switch at other points than floats: 1e15 is still plain and 1e16 is not, and 0.00001
  // is plain while 0.000001 becomes 1e-6.
  for (const F64& c :
       {F64{0.1, "0.1"}, F64{1e15, "1000000000000000.0"}, F64{1e16, "1e16"}, F64{0.0001, "0.0001"},
        F64{0.00001, "0.00001"}, F64{0.000001, "1e-6"}, F64{123.456, "123.456"}, F64{5e-324, "5e-324"}}) {
    EXPECT_EQ(write(c.v), c.text);
  }
  // JSON has no spelling for NaN or infinity, so null stands in for both.
  EXPECT_EQ(write(std::nan("")), "null");
  EXPECT_EQ(write(std::numeric_limits<float>::infinity()), "null");
}

}  // namespace
}  // namespace tavo_ipc::json
