// "search" and "similar" answers: hits with their defaults, nullable section, the array form
// at its shortest and longest, enumerations, and the score's text and value forms.
#include "tavo_ipc/response/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support.hpp"

namespace tavo_ipc::testing {
namespace {

// The nine required members of a hit.
constexpr std::string_view kRequired =
    R"("item_id":7,"title":"a.md","uris":["file:///a.md"],"kind":"md","source":"fs",)"
    R"("modified_at":-5,"snippet":"","index_level":1,"score":0.5)";

// Takes the members without their braces, so a test can append to kRequired or edit it before the
// hit is closed.
std::string similar_with(std::string_view hit_members) {
  return "{\"type\":\"similar\",\"hits\":[{" + std::string(hit_members) + "}]}";
}

TEST(SearchAnswer, MinimalHitTakesDefaultsAndIsWrittenWhole) {
  // Seven members of the hit are absent from the input, and the written text below must show them
  // all, with the empty section as null.
  const auto similar = read_kind<response::Similar>(similar_with(kRequired));
  ASSERT_EQ(similar.hits.size(), 1u);
  const Hit& hit = similar.hits[0];
  EXPECT_FALSE(hit.restricted || hit.partial || hit.name_only || hit.cloud_only);
  EXPECT_EQ(hit.size, 0u);
  EXPECT_EQ(hit.matched, MatchReason::Name);  // the default is not the first enumerator
  EXPECT_FALSE(hit.section.has_value());
  EXPECT_EQ(hit.modified_at, -5);
  EXPECT_EQ(
      write_body(similar),
      R"({"type":"similar","hits":[{"item_id":7,"title":"a.md","uris":["file:///a.md"],"kind":"md",)"
      R"("source":"fs","modified_at":-5,"snippet":"","restricted":false,"index_level":1,"partial":false,)"
      R"("name_only":false,"cloud_only":false,"size":0,"score":0.5,"matched":"name","section":null}]})");
}

TEST(SearchAnswer, HitMembersReadAndFail) {
  struct Case {
    std::string members;  // appended to the required ones
    std::string error;    // "ok" when the hit reads
  };
  // "section" is the one member here that accepts null, being optional; the defaulted ones refuse
  // it. Its upper limit is 4294967295, and one more fails as u32. "matched" takes exact lowercase
  // names and, unlike the "level" tag of read content, no index. "score" is already in the
  // required text, so appending it again makes a duplicate.
  const Case cases[] = {
      {R"(,"section":null)", "ok"},
      {R"(,"section":4294967295,"matched":"meaning","size":18446744073709551615)", "ok"},
      {R"(,"section":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"(,"restricted":null)", "invalid type: null, expected a boolean"},
      {R"(,"size":null)", "invalid type: null, expected u64"},
      {R"(,"matched":null)", "invalid type: null, expected string or map"},
      {R"(,"matched":"Name")", "unknown variant `Name`, expected one of `text`, `name`, `meaning`"},
      {R"(,"matched":1)", "invalid type: integer `1`, expected string or map"},
      {R"(,"score":1)", "duplicate field `score`"},
      {R"(,"future":{"nested":[1,{"x":null}]})", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_error(similar_with(std::string(kRequired) + c.members)), c.error) << c.members;
  }
  // Each pair is the text to find in kRequired and its replacement. The results stand in the
  // separate array below and are matched by index, so a row added here needs one at the same place
  // there.
  const std::string replaced[][2] = {
      {R"("index_level":1)", R"("index_level":255)"},
      {R"("index_level":1)", R"("index_level":256)"},
      {R"("index_level":1)", R"("index_level":-1)"},
      {R"("score":0.5)", R"("score":3)"},
      {R"("score":0.5)", R"("score":null)"},
      {R"("score":0.5)", R"("score":"0.5")"},
      {R"("item_id":7)", R"("item_id":-9223372036854775808)"},
      {R"("item_id":7)", R"("item_id":9223372036854775808)"},
  };
  const std::string expected[] = {
      "ok",
      "invalid value: integer `256`, expected u8",
      "invalid value: integer `-1`, expected u8",
      "ok",
      "invalid type: null, expected f32",
      "invalid type: string \"0.5\", expected f32",
      "ok",
      "invalid value: integer `9223372036854775808`, expected i64",
  };
  for (std::size_t i = 0; i < std::size(replaced); ++i) {
    std::string members(kRequired);
    // The searched text must occur in kRequired: if it did not, find would give npos and replace
    // would throw. Edit the pairs together with the constant.
    members.replace(members.find(replaced[i][0]), replaced[i][0].size(), replaced[i][1]);
    EXPECT_EQ(body_error(similar_with(members)), expected[i]) << members;
  }
  // Swaps the three characters "0.5" for "3", showing that an integer is accepted as a score and
  // arrives as 3.0.
  const auto three = read_kind<response::Similar>(
      similar_with(std::string(kRequired).replace(std::string(kRequired).find("0.5"), 3, "3")));
  EXPECT_EQ(three.hits[0].score, 3.0f);
}

TEST(SearchAnswer, MissingMembersAreNamedInDeclarationOrder) {
  // Nothing is present, so the first declared member is named.
  EXPECT_EQ(body_error(R"({"type":"similar","hits":[{}]})"), "missing field `item_id`");
  // Both "index_level" and "score" are absent, and the earlier one is reported. "restricted" is
  // absent as well but has a default, so it is passed over.
  EXPECT_EQ(body_error(R"({"type":"similar","hits":[{"item_id":1,"title":"t","uris":[],"kind":"k",)"
                       R"("source":"fs","modified_at":0,"snippet":""}]})"),
            "missing field `index_level`");
  EXPECT_EQ(body_error(similar_with(R"("item_id":1,"title":"t","uris":[],"kind":"k","source":"fs",)"
                                    R"("modified_at":0,"snippet":"","index_level":0)")),
            "missing field `score`");
  EXPECT_EQ(body_error(R"({"type":"search","hits":[]})"), "missing field `index_status`");
  EXPECT_EQ(body_error(R"({"type":"search","index_status":"ready"})"), "missing field `hits`");
  EXPECT_EQ(body_error(R"({"type":"similar","hits":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(body_error(R"({"type":"similar","hits":["x"]})"),
            "invalid type: string \"x\", expected struct Hit");
}

TEST(SearchAnswer, ArrayFormAtItsShortestAndLongest) {
  // Leaves the hit's bracket open on purpose, so that elements can be appended. The three closing
  // brackets added later end the hit, the list of hits and the answer.
  const std::string fourteen = R"([1,"t",["u"],"pdf","bookmark",2,"s",true,3,true,true,true,4,0.25)";
  // Fourteen is the minimum because "score", the last required member, is at that position; the
  // defaulted members before it must therefore be spelled out. Just "matched" and "section" may be
  // cut off.
  const auto shortest = read_kind<response::Similar>("[\"similar\",[" + fourteen + "]]]");
  ASSERT_EQ(shortest.hits.size(), 1u);
  EXPECT_EQ(shortest.hits[0].matched, MatchReason::Name);
  EXPECT_FALSE(shortest.hits[0].section.has_value());
  EXPECT_EQ(shortest.hits[0].size, 4u);
  EXPECT_TRUE(shortest.hits[0].cloud_only);

  const auto longest = read_kind<response::Similar>("[\"similar\",[" + fourteen + ",\"text\",9]]]");
  EXPECT_EQ(longest.hits[0].matched, MatchReason::Text);
  EXPECT_EQ(longest.hits[0].section, 9u);

  // With thirteen elements the score is the one missing, and the length reported is the count that
  // was given.
  EXPECT_EQ(body_error(R"(["similar",[[1,"t",["u"],"pdf","bookmark",2,"s",true,3,true,true,true,4]]])"),
            "invalid length 13, expected struct Hit with 16 elements");
  // Defaulted members before a missing required one count for the position.
  EXPECT_EQ(body_error(R"(["similar",[[1,"t",["u"],"pdf","bookmark",2,"s"]]])"),
            "invalid length 8, expected struct Hit with 16 elements");
  // A seventeenth element is an error, whereas an unknown member in the object form is skipped.
  EXPECT_EQ(body_error("[\"similar\",[" + fourteen + ",\"text\",9,0]]]"),
            "invalid length 17, expected 16 elements in sequence");
  // Order in the array is the kind, the hits, then the index status.
  EXPECT_EQ(read_kind<response::Search>(R"(["search",[],"reconciling"])").index_status,
            IndexStatus::Reconciling);
  // The kind name does not count towards the length, so one element is reported although the array
  // has two.
  EXPECT_EQ(body_error(R"(["search",[]])"),
            "invalid length 1, expected struct variant ResponseBody::Search with 2 elements");
}

TEST(SearchAnswer, IndexStatusAndEmptyHits) {
  // The kind comes last in the input and first in the output, so reading does not depend on its
  // place.
  const auto search = read_kind<response::Search>(R"({"index_status":"starting","hits":[],"type":"search"})");
  EXPECT_EQ(search.index_status, IndexStatus::Starting);
  EXPECT_EQ(write_body(search), R"({"type":"search","hits":[],"index_status":"starting"})");
  // The status names are matched by exact case, as "matched" is.
  EXPECT_EQ(body_error(R"({"type":"search","hits":[],"index_status":"Ready"})"),
            "unknown variant `Ready`, expected one of `ready`, `reconciling`, `starting`");
}

TEST(SearchAnswer, NonFiniteScoreIsWrittenAsNullAndThenRefused) {
  Hit hit;
  // JSON has no notation for NaN or infinity. The checks look at the text because a NaN score is
  // not equal even to itself.
  hit.score = std::numeric_limits<float>::quiet_NaN();
  const std::string text = write_body(response::Similar{{hit}});
  EXPECT_NE(text.find(R"("score":null)"), std::string::npos) << text;
  // The hit's own output can't be read back: the null written for the score is refused on reading,
  // since the score is required and not optional.
  EXPECT_EQ(body_error(text), "invalid type: null, expected f32");
  // A number beyond the 32-bit range reads as an infinite score and so comes back as null.
  const auto huge = read_kind<response::Similar>(
      similar_with(std::string(kRequired).replace(std::string(kRequired).find("0.5"), 3, "-1e39")));
  // The largest finite float is about 3.4e38, so -1e39 overflows to negative infinity and is not
  // reported as an error.
  EXPECT_EQ(huge.hits[0].score, -std::numeric_limits<float>::infinity());
  EXPECT_NE(write_body(huge).find(R"("score":null)"), std::string::npos);
  // The value form turns a non-finite score into null just as the text does.
  hit.score = -std::numeric_limits<float>::infinity();
  EXPECT_NE(value_text(hit).find("\"score\":null"), std::string::npos);
}

TEST(SearchAnswer, ValueFormSortsMembersAndWidensTheScore) {
  Hit hit;
  hit.item_id = 3;
  // 0.1 has no exact binary form, which is what makes the two outputs differ: the text gives the
  // short decimal of the float, 0.1, and the value form the double it widens to,
  // 0.10000000149011612.
  hit.score = 0.1f;
  hit.section = 2;
  const std::string compact = write_body(response::Search{{hit}, IndexStatus::Ready});
  EXPECT_NE(compact.find(R"("score":0.1,)"), std::string::npos) << compact;
  // The body is wrapped in ResponseBody so that "type" is part of the value; sorting by name puts
  // it last, after "hits" and "index_status". The members not set above show the defaults of a new
  // hit, such as "matched" being "name".
  EXPECT_EQ(value_text(ResponseBody(response::Search{{hit}, IndexStatus::Ready})),
            R"({"hits":[{"cloud_only":false,"index_level":0,"item_id":3,"kind":"","matched":"name",)"
            R"("modified_at":0,"name_only":false,"partial":false,"restricted":false,)"
            R"("score":0.10000000149011612,"section":2,"size":0,"snippet":"","source":"","title":"",)"
            R"("uris":[]}],"index_status":"ready","type":"search"})");
}

}  // namespace
}  // namespace tavo_ipc::testing
