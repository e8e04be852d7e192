/*
 * Pins the text and byte forms of the model's small value types: the words for item states, the
 * hex and blob forms of hashes, the JSON of section lists and the messages of store errors. Values
 * are written, read back and compared, and the readers are then given input they must refuse.
 * States and hashes report a refusal as an empty result, whereas section lists return a StoreError
 * of the Json kind, which links them to the error tests at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "tavo_core/model.hpp"

using namespace tavo_core::model;
using tavo_core::store::StoreError;

namespace {

TEST(ItemState, WordsRoundTripAndNothingElseParses) {
  // The words stand in the order of ItemState::all(), since the loop compares the two by index. A
  // new state has to be added here at the same position.
  const char* words[] = {"ok",        "offline",     "too_large",  "extract_failed",
                         "needs_ocr", "unsupported", "restricted", "cloud_only"};
  // A fatal check, because the loop below runs to kCount and would read past a shorter word list.
  ASSERT_EQ(std::size(words), ItemState::kCount);
  for (std::size_t i = 0; i < ItemState::kCount; ++i) {
    ItemState s = ItemState::all()[i];
    EXPECT_EQ(s.as_str(), words[i]);
    auto parsed = ItemState::parse(words[i]);
    ASSERT_TRUE(parsed) << words[i];
    EXPECT_EQ(*parsed, s);
  }
  EXPECT_EQ(ItemState::parse("too_large"), ItemState::TooLarge);
  EXPECT_EQ(fmt::format("{}", ItemState(ItemState::CloudOnly)), "cloud_only");
  // Parsing is exact: case is not folded, blanks are not trimmed, the underscore is required and
  // an unknown word gives no state.
  for (const char* bad : {"", "OK", "Ok", " ok", "ok ", "toolarge", "deleted"}) {
    EXPECT_FALSE(ItemState::parse(bad)) << bad;
  }
}

TEST(Hash, HexDebugAndBlob) {
  Hash h;
  // Each byte equals its index, so the hex text counts up from 00 to 1f and a skipped or swapped
  // byte is visible.
  for (std::uint8_t i = 0; i < 32; ++i) h.bytes[i] = i;
  EXPECT_EQ(h.to_hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The debug form shows the first six bytes as twelve hex digits and then an ellipsis.
  EXPECT_EQ(h.debug(), "Hash(000102030405\u2026)");
  EXPECT_EQ(fmt::format("{}", h), h.debug());

  EXPECT_EQ(Hash::from_hex(h.to_hex()), h);
  EXPECT_EQ(Hash::from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"), h);
  // Dropping two digits leaves 62, one byte short. The next line has the right length of 64 but
  // ends in a character that is not a hex digit. Upper-case digits are accepted, although to_hex
  // writes lower case.
  EXPECT_FALSE(Hash::from_hex(h.to_hex().substr(2)));
  EXPECT_FALSE(Hash::from_hex(std::string(63, '0') + "g"));

  EXPECT_EQ(Hash::from_blob(h.bytes.data(), 32), h);
  EXPECT_FALSE(Hash::from_blob(h.bytes.data(), 31));  // a short blob is no hash
  EXPECT_FALSE(Hash::from_blob(h.bytes.data(), 0));
}

TEST(Hash, ComparesAndHashesByBytes) {
  Hash a, b;
  // The two hashes differ only in their last byte, so the comparison has to go through all 32
  // bytes to tell them apart.
  b.bytes[31] = 1;
  EXPECT_LT(a, b);
  EXPECT_NE(a, b);
  // The repeated b must collapse in both containers, which needs ordering, equality and the
  // std::hash of Hash to agree with each other.
  std::set<Hash> ordered{b, a, b};
  std::unordered_set<Hash> hashed{b, a, b};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(*ordered.begin(), a);
}

// The result is compared as text, so the order title, level, chunk_from, chunk_to and the lack of
// blanks are part of the format. Non-ASCII titles are written as plain UTF-8, and only the quotes
// are escaped.
TEST(Section, WritesCompactObjectsInFixedOrder) {
  std::vector<Section> sections = {{"Intro", 1, 0, 3}, {"\xE6\x8A\xA5\xE5\x91\x8A \"q\"", 2, 3, 7}};
  EXPECT_EQ(
      sections_to_json(sections),
      R"([{"title":"Intro","level":1,"chunk_from":0,"chunk_to":3},)"
      "{\"title\":\"\xE6\x8A\xA5\xE5\x91\x8A \\\"q\\\"\",\"level\":2,\"chunk_from\":3,\"chunk_to\":7}]");
  EXPECT_EQ(sections_to_json({}), "[]");
  auto back = sections_from_json(sections_to_json(sections));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sections);
  // Invalid UTF-8 in a title is replaced rather than failing the write.
  std::vector<Section> bad = {{"a\xFF", 1, 0, 1}};
  // Raw literals do not process escapes, so the three bytes of U+FFFD stand in an ordinary literal
  // between two raw ones.
  EXPECT_EQ(sections_to_json(bad), R"([{"title":"a)"
                                   "\xEF\xBF\xBD"
                                   R"(","level":1,"chunk_from":0,"chunk_to":1}])");
}

// The array form is positional, in the order title, level, chunk_from, chunk_to. Both forms may be
// mixed in one list, and white space around the list is allowed.
TEST(Section, ReadsObjectsAndFourElementArrays) {
  // Members in any order; unknown members ignored, repeated or not.
  auto r = sections_from_json(
      " [ {\"chunk_to\":3,\"x\":[1,{\"y\":1,\"y\":2}],\"x\":0,\"level\":1,\"title\":\"A\",\"chunk_from\":0},"
      "[\"B\",2,3,4] ] \t\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Section>{{"A", 1, 0, 3}, {"B", 2, 3, 4}}));
  auto empty = sections_from_json("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 255 and 4294967295 are the largest values that fit 8 and 32 bits. chunk_from is greater than
  // chunk_to here and the list is still accepted, so the reader does not check the order of the
  // range.
  auto edge = sections_from_json(R"([{"title":"","level":255,"chunk_from":4294967295,"chunk_to":0}])");
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->at(0).level, 255);
  EXPECT_EQ(edge->at(0).chunk_from, 4294967295u);
}

TEST(Section, MalformedListsAreJsonErrors) {
  struct Case {
    std::string text;
    std::string names;  // what the message must mention
  };
  // The first rows break one member each: missing, repeated, one past the range (256, 4294967296),
  // negative, fractional or of the wrong type. Unlike an unknown member, a known one may not be
  // repeated. Arrays must have exactly four elements, so three and five both fail. The later rows
  // have text after the list, a wrong outer shape or broken JSON.
  const Case cases[] = {
      {R"([{"title":"A","level":1,"chunk_from":0}])", "chunk_to"},
      {R"([{"title":"A","level":1,"chunk_from":0,"chunk_to":1,"level":2}])", "level"},
      {R"([["A",1,0]])", "struct Section with 4 elements"},
      {R"([["A",1,0,1,5]])", "struct Section with 4 elements"},
      {R"([{"title":"A","level":256,"chunk_from":0,"chunk_to":1}])", "level"},
      {R"([{"title":"A","level":-1,"chunk_from":0,"chunk_to":1}])", "level"},
      {R"([{"title":"A","level":1,"chunk_from":4294967296,"chunk_to":1}])", "chunk_from"},
      {R"([{"title":"A","level":1.5,"chunk_from":0,"chunk_to":1}])", "level"},
      {R"([{"title":7,"level":1,"chunk_from":0,"chunk_to":1}])", "title"},
      {R"([["A",1,0,1]] x)", ""},
      {R"([["A",1,0,1]][])", ""},
      {R"({"title":"A"})", ""},
      {R"([1])", ""},
      {"", ""},
      {"[", ""},
      {"[\"\xFF\"]", ""},
  };
  for (const auto& c : cases) {
    auto r = sections_from_json(c.text);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(r) << c.text;
    ASSERT_TRUE(r.error().is<StoreError::Json>()) << c.text;
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.names), std::string::npos) << r.error().message();
  }
}

TEST(StoreError, DisplayTexts) {
  // The SQLite code 5 is not part of the message. It is kept as a field, which the next test
  // reads.
  EXPECT_EQ(StoreError::sqlite(5, "database is locked").message(), "sqlite: database is locked");
  EXPECT_EQ(StoreError::json("expected value").message(), "json: expected value");
  // The system's wording differs between platforms, so the expected text is built from the same
  // error code.
  EXPECT_EQ(StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "io: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(StoreError(StoreError::InvalidLevelTransition{0, 2}).message(),
            "index_level 只能逐级前进（0 → 2 不允许），回退请用 reset_level");
  EXPECT_EQ(StoreError(StoreError::AlreadyUndone{42}).message(), "action 42 已撤销过");
  EXPECT_EQ(StoreError::not_found("item 7").message(), "not found: item 7");
  // The first number is the version found in the database, the second the highest one the program
  // supports.
  EXPECT_EQ(StoreError(StoreError::SchemaTooNew{12, 11}).message(),
            "数据库 schema 版本 12 高于本程序支持的 11，请升级 Sorvanta");
  EXPECT_EQ(fmt::format("{}", StoreError::not_found("chunk 42")), "not found: chunk 42");
}

TEST(StoreError, CauseOnlyForWrappedErrors) {
  EXPECT_EQ(StoreError::sqlite(1, "no such table: x").cause(), "no such table: x");
  EXPECT_EQ(StoreError::json("bad").cause(), "bad");
  // When a text is passed along with the error code, the cause is that text and not the code's own
  // message.
  EXPECT_EQ(StoreError::io(std::make_error_code(std::errc::io_error), "zstd: corrupted block").cause(),
            "zstd: corrupted block");
  EXPECT_EQ(StoreError::not_found("item 1").cause(), std::nullopt);
  EXPECT_EQ(StoreError(StoreError::SchemaTooNew{2, 1}).cause(), std::nullopt);
  auto e = StoreError::sqlite(5, "busy");
  ASSERT_TRUE(e.is<StoreError::Sqlite>());
  EXPECT_EQ(e.as<StoreError::Sqlite>()->code, 5);
  // Asking for a kind the error does not hold gives a null pointer, so callers can test the result
  // before use.
  EXPECT_EQ(e.as<StoreError::Json>(), nullptr);
}

}  // namespace
