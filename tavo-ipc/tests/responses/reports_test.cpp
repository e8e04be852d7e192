// Disk and bookmark reports: the nullable item id and defaulted folder / files of a sized
// entry, the required ids of file and bookmark references, and the array forms.
#include "tavo_ipc/response/reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

// Puts one entry, in whatever JSON form the test gives it, into a one-element "largest" answer.
std::string largest_with(std::string_view entry) {
  return "{\"type\":\"largest\",\"items\":[" + std::string(entry) + "]}";
}

TEST(Reports, SizedEntryDefaultsAndArrayForm) {
  struct Case {
    std::string entry;
    std::string written;
  };
  // An object may leave out "item_id", but an array has to hold its place with null, since the
  // elements are told apart by position alone. "folder" and "files" are last and may be cut off,
  // giving false and 0. In the last case the members come in another order with an unknown "x",
  // and the output is back in declared order without it.
  const Case cases[] = {
      {R"({"title":"a","uri":"file:///a","kind":"md","size":0})",
       R"({"item_id":null,"title":"a","uri":"file:///a","kind":"md","size":0,"folder":false,"files":0})"},
      {R"([null,"a","u","folder",5])",
       R"({"item_id":null,"title":"a","uri":"u","kind":"folder","size":5,"folder":false,"files":0})"},
      {R"([-1,"a","u","folder",5,true,18446744073709551615])",
       R"({"item_id":-1,"title":"a","uri":"u","kind":"folder","size":5,"folder":true,"files":18446744073709551615})"},
      {R"({"files":1,"item_id":null,"size":3,"kind":"pdf","uri":"u","title":"t","folder":false,"x":{}})",
       R"({"item_id":null,"title":"t","uri":"u","kind":"pdf","size":3,"folder":false,"files":1})"},
  };
  // Reading and writing in one step shows that defaults become explicit: whatever form came in,
  // seven members go out.
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite(largest_with(c.entry)), "{\"type\":\"largest\",\"items\":[" + c.written + "]}")
        << c.entry;
  }
  // The first case left out the id and both defaulted members, so the value form must show them
  // too, sorted by name.
  EXPECT_EQ(
      value_text(read_kind<response::Largest>(largest_with(cases[0].entry)).items[0]),
      R"({"files":0,"folder":false,"item_id":null,"kind":"md","size":0,"title":"a","uri":"file:///a"})");
}

TEST(Reports, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The entry cases follow the rule that a default covers absence but not null. When several
  // members are missing, the first required one in declared order is named: without "title" and
  // "size" the error is about "title", and the absent "item_id" is no error at all. Five array
  // elements are the minimum, so four fail, and eight exceed the seven there are. In
  // ["a","u","md",1] the title falls into the place of the id and is refused as a number. File and
  // bookmark references, unlike sized entries, must have an id.
  const Case cases[] = {
      {largest_with(R"({"title":"a","uri":"u","kind":"md","size":1,"folder":null})"),
       "invalid type: null, expected a boolean"},
      {largest_with(R"({"title":"a","uri":"u","kind":"md","size":1,"files":null})"),
       "invalid type: null, expected u64"},
      {largest_with(R"({"title":"a","uri":"u","kind":"md","size":1,"folder":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {largest_with(R"({"title":"a","uri":"u","kind":"md","size":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {largest_with(R"({"title":"a","uri":"u","kind":"md","size":1,"files":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {largest_with(R"({"uri":"u","kind":"md"})"), "missing field `title`"},
      {largest_with(R"({"title":"a","uri":"u","kind":"md"})"), "missing field `size`"},
      {largest_with(R"([null,"a","u","md"])"),
       "invalid length 4, expected struct SizedEntry with 7 elements"},
      {largest_with(R"(["a","u","md",1])"), "invalid type: string \"a\", expected i64"},
      {largest_with(R"([1,"a","u","md",1,false,1,0])"), "invalid length 8, expected 7 elements in sequence"},
      {largest_with(R"(true)"), "invalid type: boolean `true`, expected struct SizedEntry"},
      {R"({"type":"largest"})", "missing field `items`"},
      {R"({"type":"file_duplicates","groups":[{"size":1,"wasted":-1,"copies":[]}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"file_duplicates","groups":[{"size":1,"copies":[]}]})", "missing field `wasted`"},
      {R"({"type":"file_duplicates","groups":[[1,0]]})",
       "invalid length 2, expected struct DuplicateFiles with 3 elements"},
      {R"({"type":"file_duplicates","groups":[[1,0,[{"title":"t","uri":"u"}]]]})", "missing field `item_id`"},
      {R"({"type":"file_duplicates","groups":[[1,0,[[1,"t"]]]]})",
       "invalid length 2, expected struct FileRef with 3 elements"},
      {R"({"type":"file_duplicates"})", "missing field `groups`"},
      {R"({"type":"duplicates","groups":[{"url":"u","places":[{"title":"t","source":"s","folder":"f"}]}]})",
       "missing field `item_id`"},
      {R"({"type":"duplicates","groups":[{"url":"u","places":[{"item_id":1,"title":"t","source":"s","folder":true}]}]})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"type":"duplicates","groups":[["u"]]})",
       "invalid length 1, expected struct DuplicateGroup with 2 elements"},
      {R"({"type":"duplicates","groups":[["u",[[1,"t","s"]]]]})",
       "invalid length 3, expected struct DuplicatePlace with 4 elements"},
      {R"({"type":"duplicates","groups":[0]})", "invalid type: integer `0`, expected struct DuplicateGroup"},
      {R"({"type":"dead_links","items":[{"item_id":1}]})", "missing field `title`"},
      {R"({"type":"dead_links","items":{}})", "invalid type: map, expected a sequence"},
  };
  // The full text is streamed on failure because many cases share one error message and could not
  // be told apart by it.
  for (const Case& c : cases) EXPECT_EQ(body_error(c.text), c.error) << c.text;
}

TEST(Reports, GroupsWrittenInOrder) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Input comes mostly in array form and is expected back as objects, which fixes both the order
  // of the positions and the order of the written members. The "wasted" of 20 passes through
  // unchanged and is not worked out from the size and the two copies. Empty strings for source and
  // folder are kept, and non-ASCII folder names are written unescaped. A dead link takes the full
  // twelve elements of an item, and its page count of 0 is written because it is present.
  const Case cases[] = {
      {R"(["file_duplicates",[]])", R"({"type":"file_duplicates","groups":[]})"},
      {R"(["file_duplicates",[[10,20,[[1,"a","file:///a"],{"uri":"file:///b","title":"b","item_id":2}]]]])",
       R"({"type":"file_duplicates","groups":[{"size":10,"wasted":20,"copies":[{"item_id":1,"title":"a","uri":"file:///a"},)"
       R"({"item_id":2,"title":"b","uri":"file:///b"}]}]})"},
      {R"({"type":"duplicates","groups":[]})", R"({"type":"duplicates","groups":[]})"},
      {R"(["duplicates",[["https://e.org/",[[3,"E","/c/Bookmarks","书签栏 / 工作"],[4,"E2","",""]]]]])",
       R"({"type":"duplicates","groups":[{"url":"https://e.org/","places":[{"item_id":3,"title":"E",)"
       R"("source":"/c/Bookmarks","folder":"书签栏 / 工作"},{"item_id":4,"title":"E2","source":"","folder":""}]}]})"},
      {R"(["dead_links",[]])", R"({"type":"dead_links","items":[]})"},
      {R"(["dead_links",[[5,"t","https://x/","bookmark","bookmark",1,1,false,false,0,[],0]]])",
       R"({"type":"dead_links","items":[{"item_id":5,"title":"t","uri":"https://x/","kind":"bookmark",)"
       R"("source":"bookmark","modified_at":1,"index_level":1,"name_only":false,"cloud_only":false,"size":0,)"
       R"("tags":[],"pages":0}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.text), c.written) << c.text;
}

}  // namespace
}  // namespace tavo_ipc::testing
