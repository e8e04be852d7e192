#include "tavo_core/search/fuse.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavo_core::search {
namespace {

using fuse::Ranked;

constexpr std::int64_t kNow = 1'700'000'000;

TEST(Fuse, TiesGoToTheSmallerIdAndRanksAdd) {
  const std::vector<std::vector<Ranked>> lists = {{{5, kNow}, {7, kNow}}, {{7, kNow}, {5, kNow}}};
  const auto out = fuse::fuse(lists, kNow);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 5);
  EXPECT_EQ(out[1].first, 7);
  const double expected = (1.0 / 61 + 1.0 / 62) * 1.05;
  EXPECT_FLOAT_EQ(out[0].second, static_cast<float>(expected));
  EXPECT_EQ(out[0].second, out[1].second);
}

TEST(Fuse, RankOneInAllThreeLegsAndTheRecencyBoost) {
  const std::int64_t old = kNow - 90 * 86400;
  const std::vector<std::vector<Ranked>> lists = {{{1, old}}, {{1, old}}, {{1, old}}};
  const auto out = fuse::fuse(lists, kNow);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].second, static_cast<float>(3.0 / 61 * 1.025));

  // A time in the future gets the full 5 %, never more.
  const std::vector<std::vector<Ranked>> future = {{{2, kNow + 10 * 86400}}};
  EXPECT_FLOAT_EQ(fuse::fuse(future, kNow)[0].second, static_cast<float>(1.0 / 61 * 1.05));
}

TEST(Fuse, EqualScoresComeOutNewerFirstAndEmptyInputIsEmpty) {
  const std::vector<std::vector<Ranked>> lists = {{{1, kNow - 100}}, {{2, kNow - 50}}};
  // Both at rank 1 of a leg; the boost differs by a hair, so compare with the time order.
  const auto out = fuse::fuse(lists, kNow);
  EXPECT_EQ(out[0].first, 2);
  EXPECT_TRUE(fuse::fuse({}, kNow).empty());
  // An id keeps the modification time of its first appearance.
  const std::vector<std::vector<Ranked>> again = {{{3, kNow - 86400 * 900}}, {{4, kNow}, {3, kNow}}};
  const auto o2 = fuse::fuse(again, kNow);
  EXPECT_EQ(o2[0].first, 3);
  EXPECT_FLOAT_EQ(o2[0].second, static_cast<float>((1.0 / 61 + 1.0 / 62) * (1 + 0.05 * std::exp2(-10.0))));
}

TEST(NameMatch, Tiers) {
  struct Case {
    std::string name;
    std::vector<std::string> terms;
    std::uint8_t tier;
  };
  const std::vector<Case> cases = {
      {"Annual Report.PDF", {"annual", "report"}, 2},
      {"report-2023.pdf", {"report"}, 1},
      {"report-2023.pdf", {"report", "2024"}, 0},
      {"Q3.xlsx", {"q3.xlsx"}, 2},
      {"anything.txt", {}, 0},
      {".bashrc", {""}, 2},  // the only '.' leads: the stem is empty
      {"ÉTÉ Notes.md", {"été"}, 1},
      {"İstanbul.txt", {"i̇stanbul"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(name_match(c.name, c.terms), c.tier) << c.name;
}

}  // namespace
}  // namespace tavo_core::search
