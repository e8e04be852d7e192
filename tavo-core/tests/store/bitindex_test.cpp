#include "tavo_core/store/bitindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace bi = tavo_core::store::bitindex;
using Code = std::vector<std::uint64_t>;
using Ids = std::vector<std::int64_t>;

TEST(Quantize, BitPerComponentAgainstMean) {
  const std::vector<float> v{1.0f, -1.0f, 0.5f};
  EXPECT_EQ(bi::quantize(v, std::vector<float>{0.0f, 0.0f, 1.0f}), Code{1});
  EXPECT_EQ(bi::quantize(v, {}), Code{5});
  // Equal to the mean, NaN on either side: bit clear. Mean shorter than the vector: 0.0 beyond it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bi::quantize(std::vector<float>{0.5f, nan, 2.0f, 3.0f}, std::vector<float>{0.5f, 0.0f, nan}),
            Code{0b1000});
  // Mean longer than the vector is ignored past its end.
  EXPECT_EQ(bi::quantize(std::vector<float>{1.0f}, std::vector<float>{0.0f, 5.0f, 5.0f}), Code{1});
  EXPECT_TRUE(bi::quantize({}, {}).empty());
}

TEST(Quantize, ComponentsBeyondSixtyFourGoToLaterWords) {
  std::vector<float> v(65, -1.0f);
  v[63] = 1.0f;
  v[64] = 1.0f;
  const Code c = bi::quantize(v, {});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], std::uint64_t{1} << 63);
  EXPECT_EQ(c[1], 1u);
  EXPECT_EQ(bi::quantize(std::vector<float>(128, 1.0f), {}).size(), 2u);
  EXPECT_EQ(bi::quantize(std::vector<float>(129, 1.0f), {}).size(), 3u);
}

TEST(CodeBytes, LittleEndianWordsAndTruncatedTail) {
  EXPECT_EQ(bi::to_bytes(Code{1}), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  const Code words{0x0807060504030201ull, 0xF0E0D0C0B0A09080ull};
  const auto bytes = bi::to_bytes(words);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[7], 0x08);
  EXPECT_EQ(bytes[8], 0x80);
  EXPECT_EQ(bytes[15], 0xF0);
  EXPECT_EQ(bi::from_bytes(bytes), words);
  // Component i is bit (i % 8) of byte (i / 8).
  std::vector<float> v(20, -1.0f);
  v[10] = 1.0f;
  const auto b = bi::to_bytes(bi::quantize(v, {}));
  EXPECT_EQ(b[1], 1u << 2);
  std::vector<std::uint8_t> nine{1, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(bi::from_bytes(nine), Code{1});
  EXPECT_TRUE(bi::from_bytes(std::vector<std::uint8_t>(7, 0xFF)).empty());
}

TEST(BitIndex, NearestOrdersByDistanceThenSlot) {
  bi::BitIndex idx(1);
  idx.upsert(10, Code{0b1111});  // distance 4 from 0
  idx.upsert(20, Code{0b0001});  // 1
  idx.upsert(30, Code{0b0010});  // 1, later slot than 20
  idx.upsert(40, Code{0b0000});  // 0
  EXPECT_EQ(idx.nearest(Code{0}, 10), (Ids{40, 20, 30, 10}));
  EXPECT_EQ(idx.nearest(Code{0}, 2), (Ids{40, 20}));
  EXPECT_TRUE(idx.nearest(Code{0}, 0).empty());
  // Among two equally near slots, k = 1 returns the earlier.
  bi::BitIndex tie(1);
  tie.upsert(7, Code{0b01});
  tie.upsert(3, Code{0b10});
  EXPECT_EQ(tie.nearest(Code{0}, 1), Ids{7});
  // A later equal distance never displaces one already held, even once the heap is full.
  tie.upsert(1, Code{0b100});
  EXPECT_EQ(tie.nearest(Code{0}, 2), (Ids{7, 3}));
}

TEST(BitIndex, WrongWidthIsIgnored) {
  bi::BitIndex idx(2);
  idx.upsert(1, Code{1, 0});
  idx.upsert(2, Code{1});
  idx.upsert(3, Code{1, 0, 0});
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_TRUE(idx.nearest(Code{1}, 5).empty());
  EXPECT_EQ(idx.nearest(Code{0, 0}, 5), Ids{1});

  bi::BitIndex empty(0);
  empty.upsert(1, Code{1});
  empty.upsert(2, Code{});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.nearest(Code{1}, 5).empty());
  EXPECT_TRUE(empty.nearest(Code{}, 5).empty());
}

TEST(BitIndex, UpsertReplacesInPlaceAndRemoveSwapsLastIn) {
  bi::BitIndex idx(1);
  idx.upsert(1, Code{0b11});
  idx.upsert(2, Code{0b01});
  idx.upsert(3, Code{0b10});
  idx.upsert(1, Code{0b00});  // now the nearest, still slot 0
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx.nearest(Code{0}, 3), (Ids{1, 2, 3}));

  idx.remove(99);
  EXPECT_EQ(idx.size(), 3u);
  // Removing slot 0 moves id 3 there: it now wins the tie with id 2.
  idx.remove(1);
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_FALSE(idx.contains(1));
  EXPECT_EQ(idx.nearest(Code{0}, 2), (Ids{3, 2}));
  // Removing the last slot only shortens the lists.
  idx.remove(2);
  EXPECT_EQ(idx.nearest(Code{0}, 5), Ids{3});
  idx.upsert(4, Code{0});
  EXPECT_EQ(idx.nearest(Code{0}, 5), (Ids{4, 3}));
  idx.remove(3);
  idx.remove(4);
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_TRUE(idx.nearest(Code{0}, 5).empty());
}

// Against a brute-force reference on random codes, with churn: catches heap, tie and
// swap-remove bookkeeping faults that the small cases above could miss.
TEST(BitIndex, MatchesBruteForceUnderChurn) {
  std::mt19937_64 rng(42);
  const std::size_t w = 6;
  bi::BitIndex idx(w);
  std::vector<std::pair<std::int64_t, Code>> ref;  // in slot order
  auto random_code = [&] {
    Code c(w);
    for (auto& x : c) x = rng() & rng();  // sparse bits give many ties
    return c;
  };
  for (std::int64_t id = 0; id < 600; ++id) {
    Code c = random_code();
    idx.upsert(id, c);
    ref.emplace_back(id, c);
  }
  for (int r = 0; r < 200; ++r) {
    const std::size_t pos = rng() % ref.size();
    idx.remove(ref[pos].first);
    ref[pos] = ref.back();
    ref.pop_back();
  }
  for (int r = 0; r < 50; ++r) {
    const std::size_t pos = rng() % ref.size();
    ref[pos].second = random_code();
    idx.upsert(ref[pos].first, ref[pos].second);
  }
  for (int q = 0; q < 20; ++q) {
    const Code query = random_code();
    std::vector<std::tuple<int, std::size_t, std::int64_t>> all;
    for (std::size_t s = 0; s < ref.size(); ++s) {
      int d = 0;
      for (std::size_t j = 0; j < w; ++j) d += std::popcount(ref[s].second[j] ^ query[j]);
      all.emplace_back(d, s, ref[s].first);
    }
    std::sort(all.begin(), all.end());
    for (std::uint64_t k : {1u, 17u, 400u, 1000u}) {
      Ids want;
      for (std::size_t i = 0; i < std::min<std::size_t>(k, all.size()); ++i)
        want.push_back(std::get<2>(all[i]));
      EXPECT_EQ(idx.nearest(query, k), want) << "k=" << k;
    }
  }
}

// The shortlist against a reference on random codes: the pool is the Hamming-nearest codes (as
// `nearest` finds them), ranked by the sum of the residual over each code's set bits, equal sums
// in Hamming order. Residual components are whole numbers up to ±31 with 31 present, so stepping
// them changes nothing and the float sums are exact.
TEST(BitIndex, ShortlistRanksThePoolByResidualSums) {
  std::mt19937_64 rng(7);
  const std::size_t w = 2;
  bi::BitIndex idx(w);
  std::vector<Code> codes;
  for (std::int64_t id = 0; id < 500; ++id) {
    Code c{rng() & rng(), rng() & rng() & rng()};
    codes.push_back(c);
    idx.upsert(id, c);
  }
  for (int q = 0; q < 10; ++q) {
    std::vector<float> residual(100);  // the components past 100 count 0
    for (auto& r : residual) r = float(int(rng() % 7) - 3);
    residual[rng() % 100] = (q % 2 ? 31.0f : -31.0f);
    const Code query{rng(), rng()};
    for (const auto& [pool, keep] :
         {std::pair<std::uint64_t, std::uint64_t>{500, 500}, {120, 40}, {30, 100}}) {
      const Ids near = idx.nearest(query, pool);
      std::vector<std::tuple<float, std::size_t, std::int64_t>> want;  // (-sum, Hamming rank, id)
      for (std::size_t rank = 0; rank < near.size(); ++rank) {
        float sum = 0;
        for (std::size_t i = 0; i < residual.size(); ++i)
          if ((codes[std::size_t(near[rank])][i / 64] >> (i % 64)) & 1) sum += residual[i];
        want.emplace_back(-sum, rank, near[rank]);
      }
      std::sort(want.begin(), want.end());
      want.resize(std::min<std::size_t>(want.size(), keep));
      const auto got = idx.shortlist(query, residual, pool, keep);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, std::get<2>(want[i])) << "pool " << pool << " at " << i;
        EXPECT_EQ(got[i].hamming_rank, std::get<1>(want[i]));
      }
      // The estimate orders as the sums do and is equal exactly where they are.
      for (std::size_t i = 1; i < got.size(); ++i)
        EXPECT_EQ(got[i - 1].estimate == got[i].estimate, std::get<0>(want[i - 1]) == std::get<0>(want[i]));
    }
  }
  EXPECT_TRUE(idx.shortlist(Code{0, 0}, std::vector<float>{1}, 0, 5).empty());
  EXPECT_TRUE(idx.shortlist(Code{0, 0}, std::vector<float>{1}, 5, 0).empty());
  EXPECT_TRUE(idx.shortlist(Code{0}, std::vector<float>{1}, 5, 5).empty());
  // A residual of zeros or NaN says nothing: Hamming order stands.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::vector<float>& flat : {std::vector<float>{}, std::vector<float>(128, nan)}) {
    Ids got;
    for (const auto& c : idx.shortlist(Code{0, 0}, flat, 50, 50)) got.push_back(c.id);
    EXPECT_EQ(got, idx.nearest(Code{0, 0}, 50));
  }
}
