/*
 * Feeds Chrome JSON and Safari property lists to the two bookmark parsers and compares the
 * resulting lists, or the error messages, with what is expected. Chrome documents are assembled as
 * strings by the small helpers below. Safari input comes from files that a Python script generates
 * once for the suite, and from a tree built with libplist in memory. Damaged fields should cost a
 * bookmark its date or its title at most, while a wrong root or excessive nesting fails the whole
 * parse.
 */
#include "tavo_connectors/bookmark/parse.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "tavo_test/temp_dir.hpp"
#include "tests/bookmark/fixtures.hpp"

namespace bm = tavo_connectors::bookmark;
using bm::Bookmark;
using bm::parse::parse_chrome;
using bm::parse::parse_safari;

namespace {

std::string chrome_doc(const std::string& roots) {
  return R"({"version":1,"roots":)" + roots + "}";
}

// The date is spliced in as raw JSON, so a caller passes a quoted string, a number, null or an
// array; an empty argument leaves the key out. Name and URL are not escaped and must not hold
// quotes or backslashes.
std::string url_node(const std::string& name, const std::string& url, const std::string& date = "") {
  std::string d = date.empty() ? "" : R"(,"date_added":)" + date;
  return R"({"type":"url","name":")" + name + R"(","url":")" + url + "\"" + d + "}";
}

// The roots are written in a different order from the one expected back: bookmark_bar comes first,
// then other, then the remaining folder zeta. A root that is an array or has no type is skipped,
// and so are children that are no objects, have an unknown type or lack a URL.
TEST(ParseChrome, RootsFoldersTitlesAndOrder) {
  std::string doc = chrome_doc(R"({
    "zeta": {"type":"folder","name":"Z","children":[)" +
                               url_node("z", "https://z/") + R"(]},
    "other": {"type":"folder","name":"Other","children":[)" +
                               url_node("", "https://o/") + R"(]},
    "alpha": [1,2],
    "beta": {"name":"no type","children":[)" +
                               url_node("b", "https://b/") + R"(]},
    "bookmark_bar": {"type":"folder","name":"Bar","children":[
      {"type":"url","name":"missing url"},
      {"type":"folder","name":"","children":[)" +
                               url_node("e", "https://e/") + R"(]},
      {"type":"folder","name":"Work","children":[)" +
                               url_node("w", "https://w/") + R"(, 5, "x", null]},
      {"type":"separator"}, )" +
                               url_node("b1", "https://b1/") + R"(]}})");
  auto got = parse_chrome(doc);
  ASSERT_TRUE(got) << got.error().message();
  // The folder path begins with the root's own name, and a nameless folder keeps its place as an
  // empty string. A bookmark without a name takes its URL as title.
  std::vector<Bookmark> want = {
      {std::nullopt, "https://e/", "e", {"Bar", ""}}, {std::nullopt, "https://w/", "w", {"Bar", "Work"}},
      {std::nullopt, "https://b1/", "b1", {"Bar"}},   {std::nullopt, "https://o/", "https://o/", {"Other"}},
      {std::nullopt, "https://z/", "z", {"Z"}},
  };
  EXPECT_EQ(*got, want);
}

TEST(ParseChrome, Dates) {
  // Dates are strings of microseconds since 1601, turned into Unix seconds: 13300000000000000 /
  // 1000000 - 11644473600 = 1655526400. Results of zero or less count as no date, so
  // 11644473600999999, which divides down to second 0, gives none. A plain JSON number is refused,
  // as are spaces, exponents and values beyond 64 bits, while a single leading plus sign is
  // accepted.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {R"("13300000000000000")", 1655526400},
      {R"("11644473601000000")", 1},
      {R"("11644473600999999")", std::nullopt},
      {R"("0")", std::nullopt},
      {R"("-13300000000000000")", std::nullopt},
      {"13300000000000000", std::nullopt},
      {R"("1.3e16")", std::nullopt},
      {R"(" 13300000000000000")", std::nullopt},
      {R"("+13300000000000000")", 1655526400},
      {R"("+-1")", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},
      {R"("9223372036854775807")", 9211727563254},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [date, want] : cases) {
    // The URL is just "u": the parser does not judge schemes, so the row depends on the date
    // alone.
    auto got = parse_chrome(chrome_doc(R"({"bookmark_bar":)" + url_node("n", "u", date) + "}"));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().date_added, want) << date;
  }
}

TEST(ParseChrome, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "解析失败：缺少 roots"},
      {R"({"roots":[]})", "解析失败：缺少 roots"},
      {"{}", "解析失败：缺少 roots"},
      {"42", "解析失败：缺少 roots"},
  };
  for (const auto& [doc, want] : cases) {
    auto got = parse_chrome(doc);
    ASSERT_FALSE(got) << doc;
    EXPECT_EQ(got.error().message(), want);
  }
  auto bad = parse_chrome("{\"roots\": ");
  ASSERT_FALSE(bad);
  // Only the start is compared, since the rest is the JSON library's own description of the error.
  EXPECT_TRUE(bad.error().message().starts_with("解析失败：[json.exception.parse_error"));
}

TEST(ParseChrome, InvalidUtf8AndDeepNesting) {
  // Both strings hold broken UTF-8, a stray byte and a cut-off sequence. Each is replaced by
  // U+FFFD, written EF BF BD, and the quote after the cut-off sequence still ends the string. The
  // bookmark here is itself the root, with no folder around it.
  auto got = parse_chrome(chrome_doc(R"({"other":)" + url_node("a\xFF", "https://x/\xC3") + "}"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front().title, "a\xEF\xBF\xBD");
  EXPECT_EQ(got->front().url, "https://x/\xEF\xBF\xBD");

  // The outermost folder is the root itself, so depth counts it too. Each folder adds two levels
  // of JSON, an object and its children array.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"type":"folder","name":"f","children":[)";
    s += url_node("leaf", "https://leaf/");
    for (std::size_t i = 0; i < depth; ++i) s += "]}";
    return chrome_doc(R"({"other":)" + s + "}");
  };
  auto ok = parse_chrome(nested(bm::kMaxFolderDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front().folder.size(), bm::kMaxFolderDepth);
  // One folder too many still gets through the JSON stage and is refused by the folder limit. The
  // 100000-level document below ends with a different message, which speaks of nesting in general
  // rather than of bookmark folders.
  auto deep = parse_chrome(nested(bm::kMaxFolderDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "解析失败：书签文件夹嵌套超过 512 层");
  auto very_deep = parse_chrome(nested(100000));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().message(), "解析失败：嵌套超过 512 层");
}

// Generates the plist files once and shares them through static members, because gtest creates a
// new fixture object for each test. A failed generation is remembered in generated_, and the
// assertion in SetUp then stops each test before its body runs.
class ParseSafari : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavo_test::TempDir;
    generated_ = bookmark_test::generate("gen_bookmark_plists.py", dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(generated_); }
  // A missing file reads as an empty string, so a wrong name shows up as a parse error and not as
  // a read error.
  std::string file(const char* name) { return bookmark_test::read_file(dir_->path() / name); }
  static inline tavo_test::TempDir* dir_ = nullptr;
  static inline bool generated_ = false;
};

TEST_F(ParseSafari, XmlAndBinaryFromPlistlib) {
  // One list serves both encodings, so XML and binary must agree in order, titles and folder
  // paths. Unusable dates are dropped while their bookmarks stay, and the last entry lies outside
  // any named folder.
  std::vector<Bookmark> want = {
      {std::nullopt, "https://a.example/", "A", {"收藏栏"}},
      {std::nullopt, "https://b.example/", "https://b.example/", {"收藏栏"}},
      {std::nullopt, "https://c.example/x", "C", {"收藏栏", "Work"}},
      {std::nullopt, "https://d.example/", "https://d.example/", {"书签菜单"}},
      {1655526400, "https://e.example/", "E", {"阅读列表"}},
      {std::nullopt, "https://f.example/", "F", {"阅读列表"}},  // before the epoch
      {std::nullopt, "https://g.example/", "G", {"阅读列表"}},  // beyond 32-bit seconds
      {std::nullopt, "https://h.example/", "H", {"阅读列表"}},  // not a date
      {std::nullopt, "https://i.example/", "I", {}},
  };
  for (const char* name : {"safari.xml.plist", "safari.bin.plist"}) {
    auto got = parse_safari(file(name));
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST_F(ParseSafari, OddFiles) {
  auto array_root = parse_safari(file("array_root.plist"));
  ASSERT_FALSE(array_root);
  EXPECT_EQ(array_root.error().message(), "解析失败：根节点不是字典");
  auto garbage = parse_safari("not a plist at all");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("解析失败："));
  // A root dictionary without a type is no error; it just yields no bookmarks.
  auto no_type = parse_safari(file("no_type.plist"));
  ASSERT_TRUE(no_type);
  EXPECT_TRUE(no_type->empty());
  // NaN, infinite and out-of-range dates must be caught before they are converted to an integer,
  // where C++ leaves the result undefined.
  for (const char* name : {"date_nan.plist", "date_inf.plist", "date_beyond32.plist", "date_huge.plist",
                           "date_negative.plist"}) {
    auto got = parse_safari(file(name));
    ASSERT_TRUE(got) << name;
    ASSERT_EQ(got->size(), 1u) << name;
    EXPECT_EQ(got->front().date_added, std::nullopt) << name;
  }
}

// Files written by libplist itself (the other writer Safari files come from besides Apple's).
TEST(ParseSafariLibplist, BinaryAndXmlFromLibplist) {
  // Adding a node to a dictionary or array hands it over to that container, so the single
  // plist_free(root) at the end releases the whole tree.
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "WebBookmarkType", plist_new_string("WebBookmarkTypeList"));
  plist_t children = plist_new_array();
  plist_t leaf = plist_new_dict();
  plist_dict_set_item(leaf, "WebBookmarkType", plist_new_string("WebBookmarkTypeLeaf"));
  plist_dict_set_item(leaf, "URLString", plist_new_string("https://lib.example/"));
  plist_t uri = plist_new_dict();
  plist_dict_set_item(uri, "title", plist_new_string("Lib"));
  plist_dict_set_item(leaf, "URIDictionary", uri);
  plist_t reading = plist_new_dict();
  // libplist counts from 2001: 677219200 + 978307200 = 1655526400, the Unix time expected below.
  // The quarter second is cut off.
  plist_dict_set_item(reading, "DateAdded", plist_new_date(677219200, 250000));  // 2022-06-18 04:26:40 UTC
  plist_dict_set_item(leaf, "ReadingList", reading);
  plist_array_append_item(children, leaf);
  plist_dict_set_item(root, "Children", children);
  std::vector<Bookmark> want = {{1655526400, "https://lib.example/", "Lib", {}}};
  for (bool binary : {true, false}) {
    char* out = nullptr;
    uint32_t len = 0;
    if (binary) {
      plist_to_bin(root, &out, &len);
    } else {
      plist_to_xml(root, &out, &len);
    }
    ASSERT_NE(out, nullptr);
    auto got = parse_safari(std::string_view(out, len));
    // The buffer is gone before the result is compared, so the bookmarks must own their text
    // rather than point into it.
    std::free(out);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << (binary ? "binary" : "xml");
  }
  plist_free(root);
}

TEST_F(ParseSafari, CyclesAndDeepNesting) {
  for (const char* name : {"cycle.plist", "deep.xml.plist", "deep.bin.plist"}) {
    auto got = parse_safari(file(name));
    // Either an error or an empty list will do. What matters is that the parser returns at all,
    // without endless recursion or a stack overflow, and brings back no bookmarks.
    if (got) {
      EXPECT_TRUE(got->empty()) << name;
    } else {
      EXPECT_TRUE(got.error().message().starts_with("解析失败：")) << name;
    }
  }
}

}  // namespace
