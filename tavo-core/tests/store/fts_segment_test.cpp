/*
 * Checks that the segment write_fts_segment makes directly from recorded tokens equals the one
 * FTS5 itself builds from the same rows. A test lays texts and row ids out as Rows, gives them to
 * both builders, and compares the results once normalized has removed differences of segment id,
 * page order and origin. has_dlidx then confirms that the input was large enough to reach the
 * doclist index, which equality alone would not show. The last test covers input for which the
 * direct writer gives no segment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/store/sqlite/fts_prebuilt.hpp"
#include "src/store/sqlite/fts_tokens.hpp"
#include "tavo_core/store/textnorm.hpp"

namespace {

using tavo_core::store::sqlite::detail::build_fts_segment_with_fts5;
using tavo_core::store::sqlite::detail::chunk_fts_tokens;
using tavo_core::store::sqlite::detail::FtsTokens;
using tavo_core::store::sqlite::detail::kFtsSegidShift;
using tavo_core::store::sqlite::detail::PrebuiltFts;
using tavo_core::store::sqlite::detail::PrebuiltRow;
using tavo_core::store::sqlite::detail::write_fts_segment;

std::string repeat(std::string_view word, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) (s += word) += ' ';
  return s;
}

// Rows over the given texts (tokens made once per distinct text) under the given ids.
struct Rows {
  std::vector<std::string> texts;
  std::vector<FtsTokens> tokens;
  // A row keeps a pointer into tokens, so a copy of Rows would still point at the tokens of the
  // original.
  std::vector<PrebuiltRow> rows;
  Rows(std::vector<std::string> distinct, const std::vector<std::pair<std::int64_t, std::size_t>>& ids)
      : texts(std::move(distinct)) {
    // Filled completely before the next loop takes addresses: a later push_back could move the
    // elements that rows point to.
    for (const std::string& t : texts) tokens.push_back(*chunk_fts_tokens(t));
    for (const auto& [id, text] : ids) rows.push_back({id, texts[text], &tokens[text]});
  }
};

// The segment with its pages under segment id 1 and in row-id order, without an origin.
PrebuiltFts normalized(PrebuiltFts s) {
  // The segment id sits above the low kFtsSegidShift bits of a page id. For segment 3 the shift is
  // -2 times that unit, which turns 3 into 1 and leaves the lower bits alone.
  const std::int64_t shift = (1 - s.segment.id) * (std::int64_t{1} << kFtsSegidShift);
  for (auto& [id, block] : s.pages) id += shift;
  std::sort(s.pages.begin(), s.pages.end());
  s.segment.id = 1;
  s.segment.origin1 = s.segment.origin2 = 0;  // the writer gives the origin when it places the segment
  return s;
}

// A failed ASSERT leaves this helper, not the test, so the caller goes on with its next case;
// `what` tells which one failed.
void expect_same_as_fts5(const Rows& r, const char* what) {
  const auto written = write_fts_segment(r.rows);
  const auto built = build_fts_segment_with_fts5(r.rows);
  ASSERT_TRUE(written.has_value()) << what;
  ASSERT_TRUE(built.has_value()) << what;
  const PrebuiltFts a = normalized(*written);
  const PrebuiltFts b = normalized(*built);
  EXPECT_EQ(a.segment, b.segment) << what;
  EXPECT_EQ(a.pages, b.pages) << what;
  EXPECT_EQ(a.terms, b.terms) << what;
  EXPECT_EQ(a.sizes, b.sizes) << what;
  EXPECT_EQ(a.rows, b.rows) << what;
  EXPECT_EQ(a.tokens, b.tokens) << what;
}

// Whether the segment has a doclist index of the given height.
bool has_dlidx(const PrebuiltFts& s, int height) {
  // Bit 36 of a page id marks a doclist index page and the bits from 31 up hold its height: page 4
  // at height 1 gives (2^31 + 4) >> 31 = 1. Leaves lie below base.
  const std::int64_t base = (s.segment.id << kFtsSegidShift) + (std::int64_t{1} << 36);
  return std::any_of(s.pages.begin(), s.pages.end(),
                     [&](const auto& p) { return p.first >= base && ((p.first - base) >> 31) == height; });
}

TEST(FtsSegmentWriter, WritesTheSegmentFts5Writes) {
  const std::string long_word(5000, 'q');  // a term longer than a leaf
  std::string many_terms;
  // 7919 shares no factor with 100000, so the 3000 numbers are distinct, and they come unsorted: i
  // = 13 gives 102947 % 100000 = 2947.
  for (int i = 0; i < 3000; ++i) many_terms += "term" + std::to_string(i * 7919 % 100000) + ' ';
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::vector<std::pair<std::int64_t, std::size_t>> ids;
  };
  std::vector<std::pair<std::int64_t, std::size_t>> spread;  // one shared word in thousands of rows
  // Row ids run 10, 13, 16 and so on, with the two texts alternating, so "shared" is in every row
  // and "delta" in every second one.
  for (std::int64_t i = 0; i < 3000; ++i) spread.emplace_back(10 + i * 3, static_cast<std::size_t>(i % 2));
  const std::vector<Case> cases{
      {"one short row", {"hello world"}, {{5, 0}}},
      {"mixed scripts, empty and blank rows",
       {"The Quick brown fox, jumps; over the LAZY dog 42 times", "naïve Ångström café résumé — Straße ﬁle",
        tavo_core::store::textnorm::cjk_bigrams("合同条款第3版 Report 东京タワー 한국어 テスト"), "",
        " \t.,;!? "},
       {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {9, 4}, {1000000, 0}}},
      {"terms over many leaves", {many_terms, "term35 term7 zz"}, {{1, 0}, {2, 1}, {3, 0}}},
      {"a term longer than a leaf", {long_word + " a " + long_word + "b c"}, {{7, 0}, {8, 0}}},
      {"a position list over many leaves", {repeat("w", 40000) + "x y"}, {{3, 0}, {4, 0}}},
      {"a doclist over many leaves", {"shared alpha beta", "shared gamma " + repeat("delta", 300)}, spread},
      {"large row ids", {"a b", "b c"}, {{INT64_MAX - 5, 0}, {INT64_MAX, 1}}},
  };
  for (const Case& c : cases) expect_same_as_fts5(Rows(c.texts, c.ids), c.what);

  // The comparison above would also pass if both segments lacked a doclist index, so its presence
  // is checked separately.
  const Rows spread_rows({"shared alpha beta", "shared gamma " + repeat("delta", 300)}, spread);
  EXPECT_TRUE(has_dlidx(*write_fts_segment(spread_rows.rows), 0));
}

TEST(FtsSegmentWriter, ADoclistIndexOverSeveralPagesGrowsALevel) {
  // Rows far apart (eight-byte deltas), each filling most of a leaf: the doclist index of "w"
  // needs more than one page.
  std::vector<std::pair<std::int64_t, std::size_t>> ids;
  // A step of 2^50 needs 51 bits, which is eight varint bytes at seven bits each; 699 steps stay
  // far below 2^63.
  for (std::int64_t i = 0; i < 700; ++i) ids.emplace_back(1 + i * (std::int64_t{1} << 50), 0);
  const Rows r({repeat("w", 3000)}, ids);
  expect_same_as_fts5(r, "a two-level doclist index");
  EXPECT_TRUE(has_dlidx(*write_fts_segment(r.rows), 1));
}

TEST(FtsSegmentWriter, LeavesToFts5WhatItWouldNotWriteAsOneSegment) {
  const Rows r({"a b", ""}, {{5, 0}, {3, 0}});
  EXPECT_FALSE(write_fts_segment(r.rows).has_value());  // row ids not ascending
  const Rows blank({"", " ,. "}, {{1, 0}, {2, 1}});
  EXPECT_FALSE(write_fts_segment(blank.rows).has_value());  // no token at all: no segment
  EXPECT_FALSE(build_fts_segment_with_fts5(blank.rows).has_value());
  // Without recorded tokens the direct writer gives nothing, while FTS5 can still build the
  // segment from the text.
  std::vector<PrebuiltRow> untokenized{{1, "a b", nullptr}};
  EXPECT_FALSE(write_fts_segment(untokenized).has_value());
  EXPECT_TRUE(build_fts_segment_with_fts5(untokenized).has_value());
}

}  // namespace
