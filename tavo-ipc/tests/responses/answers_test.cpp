// Tags, timeline, sources, roots, settings and located answers: the nullable reasons, the
// left-out candidate count, negative ids, empty lists and the array forms.
#include "tavo_ipc/response/answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

// Has no "model" on purpose of the default: texts built from it read back with the record's own
// model. It is a complete object, so it can be put into an object or an array text as one element.
constexpr std::string_view kSettings =
    R"({"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny","mode":"eco"})";

TEST(Answers, ReasonIsWrittenAsNullAndReadWhenMissing) {
  // This text has no "reason" member, which reads the same as an explicit null.
  const auto roots = read_kind<response::Roots>(
      R"({"type":"roots","roots":[],"home":"/h","candidates":[],"editable":true})");
  EXPECT_FALSE(roots.reason.has_value());
  // Writing does not reproduce the input: the reason is added as null, so a reader of the output
  // finds the member even when there is nothing to say.
  EXPECT_EQ(write_body(roots),
            R"({"type":"roots","roots":[],"home":"/h","candidates":[],"editable":true,"reason":null})");
  // The array form gives settings, editable and reason by position. The view is turned into a
  // std::string first because a string literal cannot be joined to a string_view with +.
  const auto fixed = read_kind<response::Settings>("[\"settings\"," + std::string(kSettings) +
                                                   ",false,\"由环境变量 TAVO_MODE 指定，不能在界面里修改\"]");
  EXPECT_EQ(fixed.reason, "由环境变量 TAVO_MODE 指定，不能在界面里修改");
  EXPECT_EQ(fixed.settings.model, "bge-m3");  // the record's own default
  // The array stops after editable. The reason is the last member and may be missing there as
  // well.
  const auto editable = read_kind<response::Settings>("[\"settings\"," + std::string(kSettings) + ",true]");
  // Two members appear that the input did not have: the default model inside the record and the
  // null reason after it.
  EXPECT_EQ(write_body(editable),
            R"({"type":"settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny",)"
            R"("mode":"eco","model":"bge-m3"},"editable":true,"reason":null})");
  // The value form holds the same content with the names sorted at both levels, so "type" moves
  // from first to last.
  EXPECT_EQ(
      value_text(ResponseBody(editable)),
      R"({"editable":true,"reason":null,"settings":{"bookmark_fetch":true,"mode":"eco","model":"bge-m3",)"
      R"("sensitive":[],"sensitive_mode":"deny"},"type":"settings"})");
}

TEST(Answers, RootCandidateCountAbsentNullAndZero) {
  // The five candidates cover the ways a count can arrive: absent, null, 0 by position, absent by
  // position, and 18446744073709551615, the largest u64. The reason stands before the candidates
  // here to show that input order does not matter.
  const auto roots = read_kind<response::Roots>(
      R"({"type":"roots","roots":["/h/a"],"home":"/h","editable":false,"reason":"r",)"
      R"("candidates":[{"path":"/h/a","name":"a"},{"path":"/h/b","name":"b","count":null},["/h/c","c",0],)"
      R"(["/h/d","d"],{"path":"/h/e","name":"e","count":18446744073709551615}]})");
  // Stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(roots.candidates.size(), 5u);
  // Absent and null both read as no count, in the object form and in the array form.
  EXPECT_FALSE(roots.candidates[0].count || roots.candidates[1].count || roots.candidates[3].count);
  // Zero is a count of its own and must not be confused with having none.
  EXPECT_EQ(roots.candidates[2].count, 0u);
  // The null count of /h/b is dropped on writing while the 0 of /h/c stays, and the largest u64
  // passes through without losing digits. The reason moves behind editable, its declared place.
  EXPECT_EQ(write_body(roots),
            R"({"type":"roots","roots":["/h/a"],"home":"/h","candidates":[{"path":"/h/a","name":"a"},)"
            R"({"path":"/h/b","name":"b"},{"path":"/h/c","name":"c","count":0},{"path":"/h/d","name":"d"},)"
            R"({"path":"/h/e","name":"e","count":18446744073709551615}],"editable":false,"reason":"r"})");
  // The value form follows the same rule as the text: no "count" key for an empty count, but one
  // for 0.
  EXPECT_EQ(value_text(roots.candidates[0]), R"({"name":"a","path":"/h/a"})");
  EXPECT_EQ(value_text(roots.candidates[2]), R"({"count":0,"name":"c","path":"/h/c"})");
}

TEST(Answers, Failures) {
  struct Case {
    // Owned strings rather than pointers, because some of the texts are joined together at run
    // time.
    std::string text;
    std::string error;
  };
  const std::string settings(kSettings);
  // A missing member is reported in declared order: the first case lacks both home and editable,
  // and home is named. Lengths leave out the tag, so ["roots",[],"/h",[]] has length 3. The
  // message says 5 elements although 4 are enough, because the reason may be missing. Too many
  // elements get a different wording, "expected 5 elements in sequence". A repeated member is an
  // error even if its first value was null.
  const Case cases[] = {
      {R"({"type":"roots","roots":[],"candidates":[]})", "missing field `home`"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[]})", "missing field `editable`"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[{"path":"p","name":"n","count":-1}],"editable":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[{"path":"p","name":"n","count":1,"count":2}],"editable":true})",
       "duplicate field `count`"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[],"editable":true,"reason":null,"reason":"x"})",
       "duplicate field `reason`"},
      {R"({"type":"roots","roots":null,"home":"/h","candidates":[],"editable":true})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[["p"]],"editable":true})",
       "invalid length 1, expected struct RootCandidate with 3 elements"},
      {R"({"type":"roots","roots":[],"home":"/h","candidates":[1],"editable":true})",
       "invalid type: integer `1`, expected struct RootCandidate"},
      {R"(["roots",[],"/h",[]])",
       "invalid length 3, expected struct variant ResponseBody::Roots with 5 elements"},
      {R"(["roots",[],"/h",[],true,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {"[\"settings\"," + settings + "]",
       "invalid length 1, expected struct variant ResponseBody::Settings with 3 elements"},
      {R"({"type":"settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny","mode":"eco","model":null},"editable":true})",
       "invalid type: null, expected a string"},
      {R"({"type":"settings","settings":{"bookmark_fetch":true,"sensitive":[],"sensitive_mode":"deny"},"editable":true})",
       "missing field `mode`"},
      {R"({"type":"located","item_id":1,"uri":"u","title":"t"})", "missing field `kind`"},
      {R"(["located",1,"u","t"])",
       "invalid length 3, expected struct variant ResponseBody::Located with 4 elements"},
      {R"({"type":"tag","item_id":1})", "missing field `tags`"},
      {R"(["tag",1])", "invalid length 1, expected struct variant ResponseBody::Tag with 2 elements"},
      {R"({"type":"tag","item_id":1.0,"tags":[]})", "invalid type: floating point `1.0`, expected i64"},
      {R"(["timeline"])", "invalid length 0, expected struct variant ResponseBody::Timeline with 1 element"},
      {R"({"type":"timeline","entries":[[[1,"t","u","k","fs",0,0],"created"]]})",
       "invalid length 2, expected struct TimelineEntry with 3 elements"},
      {R"({"type":"timeline","entries":[{"event":"created","at":1}]})", "missing field `item`"},
      {R"({"type":"timeline","entries":[{"item":[1,"t","u","k","fs",0],"event":"created","at":1}]})",
       "invalid length 6, expected struct ItemSummary with 12 elements"},
      {R"(["sources"])", "invalid length 0, expected struct variant ResponseBody::Sources with 1 element"},
      {R"({"type":"sources","sources":[[1,"fs","/r",false]]})",
       "invalid length 4, expected struct SourceInfo with 5 elements"},
      {R"({"type":"sources","sources":[{"id":1,"kind":"fs","root":"/r","offline":0,"levels":[[0,0],[0,0],[0,0],[0,0]]}]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"sources","sources":["s"]})", "invalid type: string \"s\", expected struct SourceInfo"},
  };
  // The text is added to a failure because the loop gives no other hint which case it was.
  for (const Case& c : cases) EXPECT_EQ(body_error(c.text), c.error) << c.text;
}

// Each text is read and written again, so one comparison checks both what was understood and the
// normal form it is written in.
TEST(Answers, NegativeIdsEmptyListsAndMemberOrder) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The timeline item gives 7 of its 12 members by position and the rest take their defaults,
  // which shows as false, 0 and an empty list in the output. Its time, -9223372036854775808, is
  // the smallest i64. Source levels arrive as four pairs and leave as named objects: [1,2] in
  // first place becomes "l0" with done 1 and total 2. Unknown members such as "extra" and "z" are
  // gone after the rewrite.
  const Case cases[] = {
      {R"(["tag",-1,[]])", R"({"type":"tag","item_id":-1,"tags":[]})"},
      {R"({"tags":[["n","f","ai",true]],"item_id":2,"type":"tag","extra":1})",
       R"({"type":"tag","item_id":2,"tags":[{"name":"n","facet":"f","origin":"ai","confirmed":true}]})"},
      {R"({"type":"timeline","entries":[]})", R"({"type":"timeline","entries":[]})"},
      {R"(["timeline",[[[-4,"t","u","k","fs",-7,0],"modified",-9223372036854775808]]])",
       R"({"type":"timeline","entries":[{"item":{"item_id":-4,"title":"t","uri":"u","kind":"k","source":"fs",)"
       R"("modified_at":-7,"index_level":0,"name_only":false,"cloud_only":false,"size":0,"tags":[]},)"
       R"("event":"modified","at":-9223372036854775808}]})"},
      {R"({"type":"sources","sources":[{"levels":[[1,2],[0,0],[0,0],[0,0]],"offline":true,"z":[],"root":"/r","kind":"fs","id":-3}]})",
       R"({"type":"sources","sources":[{"id":-3,"kind":"fs","root":"/r","offline":true,"levels":{"l0":{"done":1,"total":2},)"
       R"("l1":{"done":0,"total":0},"l2":{"done":0,"total":0},"l3":{"done":0,"total":0}}}]})"},
      {R"(["sources",[]])", R"({"type":"sources","sources":[]})"},
      {R"({"type":"located","kind":"bookmark","title":"","uri":"https://e.org/","item_id":-2})",
       R"({"type":"located","item_id":-2,"uri":"https://e.org/","title":"","kind":"bookmark"})"},
  };
  // Compared as exact text, so member order and the absence of spaces are checked too.
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.text), c.written) << c.text;
}

}  // namespace
}  // namespace tavo_ipc::testing
