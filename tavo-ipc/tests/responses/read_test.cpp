// "read" answers: item summaries (the left-out "pages"), tags, the "level"-tagged content union
// with its index form, outlines, pages and listings.
#include "tavo_ipc/response/read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

// Holds the seven members an item summary can't do without. The other five ("name_only",
// "cloud_only", "size", "tags", "pages") are left out on purpose, so tests built on it also
// exercise the defaults.
constexpr std::string_view kItem =
    R"({"item_id":4,"title":"r.pdf","uri":"file:///r.pdf","kind":"pdf","source":"fs","modified_at":9,"index_level":2})";
// The text expected after kItem is read and written back: the four defaulted members appear with
// false, false, 0 and [], while the empty "pages" does not. The order is that of the writer, so a
// new written member has to be added here at its place.
constexpr std::string_view kItemWritten =
    R"({"item_id":4,"title":"r.pdf","uri":"file:///r.pdf","kind":"pdf","source":"fs","modified_at":9,)"
    R"("index_level":2,"name_only":false,"cloud_only":false,"size":0,"tags":[]})";

// Splices the item in as raw JSON, so a test can pass an object, an array or a bare string.
// "restricted" is left out of the answer and falls back to false.
std::string read_with_item(std::string_view item) {
  return "{\"type\":\"read\",\"item\":" + std::string(item) + ",\"content\":{\"level\":\"metadata_only\"}}";
}
// The counterpart for the content union: the item stays valid, so an error reported through this
// helper comes from the content text.
std::string read_with_content(std::string_view content) {
  return "{\"type\":\"read\",\"item\":" + std::string(kItem) + ",\"content\":" + std::string(content) + "}";
}
// Reads a complete answer and keeps just its content, so the union is tested as it is met in use,
// nested inside a "read" body.
ReadContent content_of(std::string_view content) {
  return read_kind<response::Read>(read_with_content(content)).content;
}

TEST(ReadAnswer, MinimalItemSummaryIsWrittenWithoutPages) {
  const auto read = read_kind<response::Read>(read_with_item(kItem));
  EXPECT_FALSE(read.restricted);
  EXPECT_FALSE(read.item.pages.has_value());
  EXPECT_TRUE(read.item.tags.empty());
  EXPECT_EQ(write_body(read), "{\"type\":\"read\",\"item\":" + std::string(kItemWritten) +
                                  ",\"content\":{\"level\":\"metadata_only\"},\"restricted\":false}");
}

TEST(ReadAnswer, PagesAbsentNullAndZero) {
  std::string with_zero(kItem);
  // The position size() - 1 is that of the closing brace, so the new member lands last inside the
  // object. This relies on kItem ending in "}" with no space after it.
  with_zero.insert(with_zero.size() - 1, ",\"pages\":0");
  const auto zero = read_kind<response::Read>(read_with_item(with_zero));
  // Comparing the optional with 0u also proves that it holds a value, since an empty optional is
  // not equal to 0. A page count of zero must stay distinct from an unknown one.
  EXPECT_EQ(zero.item.pages, 0u);
  std::string written_zero(kItemWritten);
  written_zero.insert(written_zero.size() - 1, ",\"pages\":0");
  EXPECT_NE(write_body(zero).find(written_zero), std::string::npos) << write_body(zero);

  std::string with_null(kItem);
  with_null.insert(with_null.size() - 1, ",\"pages\":null");
  // An explicit null reads the same as an absent member, so both leave "pages" empty and a rewrite
  // drops the null.
  EXPECT_FALSE(read_kind<response::Read>(read_with_item(with_null)).item.pages.has_value());
  // The value form leaves "pages" out as well.
  EXPECT_EQ(
      value_text(read_kind<response::Read>(read_with_item(kItem)).item),
      R"({"cloud_only":false,"index_level":2,"item_id":4,"kind":"pdf","modified_at":9,"name_only":false,)"
      R"("size":0,"source":"fs","tags":[],"title":"r.pdf","uri":"file:///r.pdf"})");
  // The value form follows the same rule as the text: an empty count is left out, a zero is kept.
  EXPECT_NE(value_text(zero.item).find("\"pages\":0"), std::string::npos);
}

TEST(ReadAnswer, ItemSummaryFailures) {
  struct Case {
    std::string item;
    std::string error;
  };
  // "ok" stands for an item that reads. Absent and null are different things here: "size" and
  // "tags" have defaults when absent but refuse null. The numeric cases sit at the edges: 255 fits
  // a u8 and 256 does not, and 18446744073709551615 is the largest u64. In the array form the tail
  // from the eighth element on may be cut off, so seven elements read, six fail, and a thirteenth
  // is refused rather than ignored.
  const Case cases[] = {
      {R"({"item_id":1,"uri":"u","source":"fs","modified_at":0})", "missing field `title`"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0})",
       "missing field `index_level`"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":255,)"
       R"("size":18446744073709551615})",
       "ok"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":0,"size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":0,"size":null})",
       "invalid type: null, expected u64"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":0,"pages":1,"pages":2})",
       "duplicate field `pages`"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":0,)"
       R"("tags":[{"name":"a","facet":"f","origin":"ai"}]})",
       "missing field `confirmed`"},
      {R"({"item_id":1,"title":"t","uri":"u","kind":"k","source":"fs","modified_at":0,"index_level":0,"tags":null})",
       "invalid type: null, expected a sequence"},
      {R"([1,"t","u","k","fs",0,3])", "ok"},
      {R"([1,"t","u","k","fs",0])", "invalid length 6, expected struct ItemSummary with 12 elements"},
      {R"([1,"t","u","k","fs",0,3,true,true,5,[["n","f","o",false]],null])", "ok"},
      {R"([1,"t","u","k","fs",0,3,true,true,5,[],7,0])",
       "invalid length 13, expected 12 elements in sequence"},
      {R"("item")", "invalid type: string \"item\", expected struct ItemSummary"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error(read_with_item(c.item)), c.error) << c.item;

  // The table above shows just that the short and long arrays are accepted; these reads check that
  // each element reaches the right member. With seven elements the last one, 3, is the index level
  // and both flags fall back to false.
  const auto seven = read_kind<response::Read>(read_with_item(R"([1,"t","u","k","fs",0,3])"));
  EXPECT_EQ(seven.item.index_level, 3);
  EXPECT_FALSE(seven.item.name_only || seven.item.cloud_only);
  // All twelve positions are filled, with the tag itself given as an array, so the array form is
  // also covered one level down.
  const auto twelve = read_kind<response::Read>(
      read_with_item(R"([1,"t","u","k","fs",0,3,true,true,5,[["n","f","o",false]],7])"));
  EXPECT_EQ(twelve.item.pages, 7u);
  // Stops the test here if the size is wrong, because the next line indexes the vector.
  ASSERT_EQ(twelve.item.tags.size(), 1u);
  EXPECT_EQ(twelve.item.tags[0], (TagInfo{"n", "f", "o", false}));
}

// The tag may be a name or the position of the kind in the union: outline 0, section 1, full 2,
// restricted 3, metadata_only 4, listing 5. Reordering the kinds would therefore change what
// existing numeric input means.
TEST(ReadAnswer, ContentKindsByNameAndIndex) {
  using content::Full;
  EXPECT_EQ(content_of(R"({"level":2,"text":"p","page":0})"), ReadContent(Full{"p", 0, std::nullopt}));
  // The tag comes last here, so the reader can't rely on knowing the kind before it has passed the
  // other members.
  EXPECT_EQ(content_of(R"({"text":"p","page":3,"next_page":4,"level":"full"})"),
            ReadContent(Full{"p", 3, 4u}));
  // In the array form the tag is the first element and the kind's members follow in declaration
  // order; null at the last place leaves the next page empty.
  EXPECT_EQ(content_of(R"(["full","p",1,null])"), ReadContent(Full{"p", 1, std::nullopt}));
  EXPECT_EQ(content_of(R"([5,[],0,false])"), ReadContent(content::Listing{{}, 0, false}));
  // Unknown members are skipped whatever their shape, even for a kind that has no members of its
  // own.
  EXPECT_EQ(content_of(R"({"level":"metadata_only","text":"ignored","x":[1]})"),
            ReadContent(content::MetadataOnly{}));
  EXPECT_EQ(content_of(R"(["metadata_only"])"), ReadContent(content::MetadataOnly{}));
  EXPECT_EQ(content_of(R"({"level":"section","title":"Intro","text":"Body"})"),
            ReadContent(content::Section{"Intro", "Body"}));
  EXPECT_EQ(content_of(R"([3,"秘密"])"), ReadContent(content::Restricted{"秘密"}));
  // One list mixes a section in array form with one in object form. The inner "level" is a plain
  // number belonging to the section and is not confused with the tag of the same name outside; the
  // unknown "z" is skipped.
  EXPECT_EQ(
      content_of(
          R"({"level":"outline","sections":[[0,"A",1,"a"],{"index":1,"title":"B","level":2,"first_line":"b","z":0}]})"),
      ReadContent(content::Outline{{{0, "A", 1, "a"}, {1, "B", 2, "b"}}}));
}

TEST(ReadAnswer, ContentFailures) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Tag errors differ by type: 6 is a valid index type but out of range, so it is an invalid
  // value, while -1, 2.0, true and null are invalid types. Names are case-sensitive. Array lengths
  // are counted without the tag, so ["full","p",1] has length 2 and ["outline"] has length 0. A
  // kind without members still refuses an extra array element, although its object form skips
  // extra members.
  const Case cases[] = {
      {R"({"text":"p"})", "missing field `level`"},
      {R"([])", "missing field `level`"},
      {R"({"level":"full","level":"full","text":"p","page":0})", "duplicate field `level`"},
      {R"({"level":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"level":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"level":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"level":2.0})", "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"level":null})", "invalid type: null, expected variant identifier"},
      {R"({"level":"Full"})",
       "unknown variant `Full`, expected one of `outline`, `section`, `full`, `restricted`, `metadata_only`, "
       "`listing`"},
      {R"("full")", "invalid type: string \"full\", expected internally tagged enum ReadContent"},
      {R"(["metadata_only",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["full","p",1])", "invalid length 2, expected struct variant ReadContent::Full with 3 elements"},
      {R"(["section","t"])",
       "invalid length 1, expected struct variant ReadContent::Section with 2 elements"},
      {R"(["outline"])", "invalid length 0, expected struct variant ReadContent::Outline with 1 element"},
      {R"(["restricted"])",
       "invalid length 0, expected struct variant ReadContent::Restricted with 1 element"},
      {R"(["listing",[],1])",
       "invalid length 2, expected struct variant ReadContent::Listing with 3 elements"},
      {R"({"level":"full","text":"p","page":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"level":"full","text":"p"})", "missing field `page`"},
      {R"({"level":"outline","sections":[[0,"A",1]]})",
       "invalid length 3, expected struct SectionSummary with 4 elements"},
      {R"({"level":"outline","sections":[{"index":0,"title":"A","first_line":""}]})",
       "missing field `level`"},
      {R"({"level":"listing","entries":[["n"]],"total":1,"truncated":false})",
       "invalid length 1, expected struct ListingEntry with 4 elements"},
      {R"({"level":"listing","entries":[{"name":"n","kind":"k","size":null}],"total":1,"truncated":false})",
       "invalid type: null, expected u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error(read_with_content(c.content)), c.error) << c.content;
}

TEST(ReadAnswer, ListingEntriesAndTheirItemId) {
  // The three entries cover a null id in an object, an array cut after its two required elements,
  // and a full array with a negative id. The first two end up with the same empty id and size 0.
  const auto listing = std::get<content::Listing>(content_of(
      R"({"level":"listing","entries":[{"name":"a","kind":"folder","item_id":null},["b","md"],["c","md",-3,12]],)"
      R"("total":9,"truncated":true})"));
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0], (ListingEntry{"a", "folder", std::nullopt, 0}));
  EXPECT_EQ(listing.entries[1], (ListingEntry{"b", "md", std::nullopt, 0}));
  EXPECT_EQ(listing.entries[2], (ListingEntry{"c", "md", -3, 12}));
  // Unlike the "pages" of an item, an empty "item_id" of a listing entry is written as null, so
  // the two optional members must not share one rule.
  EXPECT_EQ(
      rewrite(read_with_content(R"({"level":"listing","entries":[["b","md"]],"total":1,"truncated":false})")),
      "{\"type\":\"read\",\"item\":" + std::string(kItemWritten) +
          R"(,"content":{"level":"listing","entries":[{"name":"b","kind":"md","item_id":null,"size":0}],)"
          R"("total":1,"truncated":false},"restricted":false})");
}

TEST(ReadAnswer, ContentWrittenTagFirstAndValueFormByName) {
  // Declared as the union and not as content::Full, so that value_text below writes the tag along
  // with the members.
  const ReadContent full = content::Full{"x", 1, std::nullopt};
  response::Read read{ItemSummary{}, full, true};
  const std::string text = write_body(read);
  // In the text the tag leads and the members keep their declared order; the empty next page is
  // written as null.
  EXPECT_NE(
      text.find(R"("content":{"level":"full","text":"x","page":1,"next_page":null},"restricted":true})"),
      std::string::npos)
      << text;
  // The value form sorts members by name, so "level" is first here because of the alphabet and not
  // because it is the tag.
  EXPECT_EQ(value_text(full), R"({"level":"full","next_page":null,"page":1,"text":"x"})");
  EXPECT_EQ(value_text(ReadContent(content::MetadataOnly{})), R"({"level":"metadata_only"})");
  EXPECT_EQ(value_text(std::vector<TagInfo>{{"n", "f", "ai", true}}),
            R"([{"confirmed":true,"facet":"f","name":"n","origin":"ai"}])");
}

TEST(ReadAnswer, ReadKindArrayForm) {
  // The answer as a whole can be an array too: the kind name, then item, content and "restricted".
  // The item stays an object inside it, which shows that each level picks its form independently.
  const auto read = read_kind<response::Read>("[\"read\"," + std::string(kItem) + ",[\"metadata_only\"]]");
  EXPECT_FALSE(read.restricted);
  // The content is given by index, 4 being metadata_only, and the extra last element sets the flag
  // that the array above left at its default.
  EXPECT_TRUE(read_kind<response::Read>("[\"read\"," + std::string(kItem) + ",[4],true]").restricted);
  EXPECT_EQ(body_error("[\"read\"," + std::string(kItem) + "]"),
            "invalid length 1, expected struct variant ResponseBody::Read with 3 elements");
  // The argument closes the content object itself and goes on with a member of the answer; the
  // brace added by the helper then closes the answer. That is how "restricted" gets tested without
  // a helper of its own.
  EXPECT_EQ(body_error(read_with_content(R"({"level":"metadata_only"},"restricted":null)")),
            "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace tavo_ipc::testing
