// The bit index: codes back to back in one word list, searched by one linear pass with a bounded
// max-heap of the k best (distance, slot) pairs.
//
// The scan is the hot loop of every meaning search over a large vector table (a 1,024-component
// model costs 16 words per slot), so it is compiled twice: once for the x86-64 baseline and once
// with the POPCNT instruction, picked at load time by the CPU's feature bits. Both give the same
// bit counts, so results never depend on the machine.
#include "tavo_core/store/bitindex.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace tavo_core::store::bitindex {

std::vector<std::uint64_t> quantize(std::span<const float> vector, std::span<const float> mean) {
  std::vector<std::uint64_t> code((vector.size() + 63) / 64, 0);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float m = i < mean.size() ? mean[i] : 0.0f;
    // A comparison with NaN is false, so NaN on either side leaves the bit clear.
    if (vector[i] > m) code[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return code;
}

std::vector<std::uint8_t> to_bytes(std::span<const std::uint64_t> words) {
  std::vector<std::uint8_t> out;
  out.reserve(words.size() * 8);
  for (std::uint64_t w : words) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

std::vector<std::uint64_t> from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[i * 8 + static_cast<std::size_t>(b)];
    out[i] = w;
  }
  return out;
}

BitIndex::BitIndex(std::uint64_t words_per_vec) : words_per_vec_(words_per_vec) {}

void BitIndex::upsert(std::int64_t id, std::span<const std::uint64_t> code) {
  // Width 0 holds nothing: an empty code has no slot words to tell ids apart by.
  if (code.size() != words_per_vec_ || words_per_vec_ == 0) return;
  if (auto it = slots_.find(id); it != slots_.end()) {
    std::copy(code.begin(), code.end(),
              words_.begin() + static_cast<std::ptrdiff_t>(it->second * words_per_vec_));
    return;
  }
  slots_.emplace(id, ids_.size());
  ids_.push_back(id);
  words_.insert(words_.end(), code.begin(), code.end());
}

void BitIndex::remove(std::int64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  const std::uint64_t slot = it->second;
  slots_.erase(it);
  const std::uint64_t last = ids_.size() - 1;
  const std::uint64_t w = words_per_vec_;
  if (slot != last) {
    ids_[slot] = ids_[last];
    slots_[ids_[slot]] = slot;
    std::memmove(words_.data() + slot * w, words_.data() + last * w, w * sizeof(std::uint64_t));
  }
  ids_.pop_back();
  words_.resize(last * w);
}

namespace {

struct Entry {
  std::uint32_t distance;
  std::uint64_t slot;
  bool operator<(const Entry& o) const {
    return distance != o.distance ? distance < o.distance : slot < o.slot;
  }
};

// Hamming distance of one slot's code to the query; W > 0 fixes the width at compile time so the
// loop unrolls for the common model sizes (384 and 1,024 components: 6 and 16 words).
template <std::size_t W>
[[gnu::always_inline]] inline std::uint32_t distance(const std::uint64_t* row, const std::uint64_t* code,
                                                     std::size_t w) {
  std::uint32_t d = 0;
  const std::size_t n = W > 0 ? W : w;
#pragma GCC unroll 16
  for (std::size_t j = 0; j < n; ++j) d += static_cast<std::uint32_t>(std::popcount(row[j] ^ code[j]));
  return d;
}

// Puts `e` in place of the heap's top (the greatest entry) and restores the max-heap order.
inline void replace_top(std::vector<Entry>& heap, Entry e) {
  const std::size_t n = heap.size();
  std::size_t i = 0;
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap[child] < heap[child + 1]) ++child;
    if (!(e < heap[child])) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = e;
}

// Fills `heap` with the k best (distance, slot) entries of slots [0, n), as a max-heap. The first
// k slots go in unconditionally; after that a slot displaces the top only with a strictly
// smaller distance, so among equal distances the earlier slot stays. Always inlined, so that each
// caller below gets it compiled for its own instruction set.
template <std::size_t W>
[[gnu::always_inline]] inline void scan(const std::uint64_t* words, std::size_t n, std::size_t w,
                                        const std::uint64_t* code, std::size_t k, std::vector<Entry>& heap) {
  const std::size_t fill = std::min(k, n);
  for (std::size_t s = 0; s < fill; ++s) heap.push_back({distance<W>(words + s * w, code, w), s});
  std::make_heap(heap.begin(), heap.end());
  if (heap.empty()) return;
  std::uint32_t worst = heap.front().distance;
  for (std::size_t s = fill; s < n; ++s) {
    const std::uint32_t d = distance<W>(words + s * w, code, w);
    if (d < worst) {
      replace_top(heap, {d, s});
      worst = heap.front().distance;
    }
  }
}

[[gnu::always_inline]] inline void scan_any(const std::uint64_t* words, std::size_t n, std::size_t w,
                                            const std::uint64_t* code, std::size_t k,
                                            std::vector<Entry>& heap) {
  switch (w) {
    case 6:
      return scan<6>(words, n, w, code, k, heap);
    case 16:
      return scan<16>(words, n, w, code, k, heap);
    default:
      return scan<0>(words, n, w, code, k, heap);
  }
}

void scan_baseline(const std::uint64_t* words, std::size_t n, std::size_t w, const std::uint64_t* code,
                   std::size_t k, std::vector<Entry>& heap) {
  scan_any(words, n, w, code, k, heap);
}

[[gnu::target("popcnt")]] void scan_popcnt(const std::uint64_t* words, std::size_t n, std::size_t w,
                                           const std::uint64_t* code, std::size_t k,
                                           std::vector<Entry>& heap) {
  scan_any(words, n, w, code, k, heap);
}

// Hamming distance of every slot's code to the query, in slot order.
[[gnu::always_inline]] inline void distances_any(const std::uint64_t* words, std::size_t n, std::size_t w,
                                                 const std::uint64_t* code, std::uint32_t* out) {
  switch (w) {
    case 6:
      for (std::size_t s = 0; s < n; ++s) out[s] = distance<6>(words + s * 6, code, w);
      return;
    case 16:
      for (std::size_t s = 0; s < n; ++s) out[s] = distance<16>(words + s * 16, code, w);
      return;
    default:
      for (std::size_t s = 0; s < n; ++s) out[s] = distance<0>(words + s * w, code, w);
      return;
  }
}

void distances_baseline(const std::uint64_t* words, std::size_t n, std::size_t w, const std::uint64_t* code,
                        std::uint32_t* out) {
  distances_any(words, n, w, code, out);
}

[[gnu::target("popcnt")]] void distances_popcnt(const std::uint64_t* words, std::size_t n, std::size_t w,
                                                const std::uint64_t* code, std::uint32_t* out) {
  distances_any(words, n, w, code, out);
}

// The residual in whole steps from -31 to 31, the largest finite magnitude taken to 31, stored
// plus 32 (1 to 63) as six bit planes of the code's width: bit i of plane p is bit p of component
// i's value. NaN counts as 0 and infinities as the largest magnitude, so every query gives some
// fixed order. Six bits keep the ranking as good as the float residual's; the estimate of a code
// is then a few popcounts per word instead of a sum over its components.
constexpr int kPlanes = 6;
constexpr std::int32_t kOffset = 32;

std::vector<std::uint64_t> planes(std::span<const float> residual, std::size_t w) {
  float largest = 0;
  for (float r : residual) {
    if (std::isfinite(r)) largest = std::max(largest, std::fabs(r));
  }
  const float scale = largest > 0 ? 31.0f / largest : 0.0f;
  std::vector<std::uint64_t> out(kPlanes * w, 0);
  for (std::size_t i = 0; i < w * 64; ++i) {
    const float x = (i < residual.size() ? residual[i] : 0.0f) * scale;
    const std::int32_t step =
        std::isnan(x) ? 0 : static_cast<std::int32_t>(std::lround(std::clamp(x, -31.0f, 31.0f)));
    const auto value = static_cast<std::uint32_t>(step + kOffset);
    for (int p = 0; p < kPlanes; ++p) {
      if ((value >> p) & 1u) out[std::size_t(p) * w + i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return out;
}

// The estimate of one code: the sum, over its set bits, of the stepped residual, i.e.
// sum over planes p of 2^p · |code ∧ plane p|, less the offset once per set bit. Components past
// the residual's end hold the offset alone and so count 0. W > 0 fixes the width at compile time.
template <std::size_t W>
[[gnu::always_inline]] inline std::int32_t estimate(const std::uint64_t* row, std::size_t w,
                                                    const std::uint64_t* plane) {
  const std::size_t n = W > 0 ? W : w;
  std::int32_t ones = 0;
  std::int32_t sum = 0;
#pragma GCC unroll 6
  for (int p = 0; p < kPlanes; ++p) {
    std::int32_t count = 0;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < n; ++j) count += std::popcount(row[j] & plane[std::size_t(p) * n + j]);
    sum += count << p;
  }
#pragma GCC unroll 16
  for (std::size_t j = 0; j < n; ++j) ones += std::popcount(row[j]);
  return sum - kOffset * ones;
}

// The pass of `shortlist` that keeps the slots whose Hamming rank falls inside the pool, in slot
// order, and estimates each one kept, filed by Hamming rank.
template <std::size_t W>
[[gnu::always_inline]] inline void pick(const std::int64_t* ids, const std::uint64_t* words, std::size_t n,
                                        std::size_t w, const std::uint32_t* dist, std::size_t* next,
                                        std::size_t take, const std::uint64_t* plane, std::int64_t* id_at,
                                        std::int32_t* estimate_at) {
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t rank = next[dist[s]]++;
    if (rank >= take) continue;
    id_at[rank] = ids[s];
    estimate_at[rank] = estimate<W>(words + s * w, w, plane);
  }
}

[[gnu::always_inline]] inline void pick_any(const std::int64_t* ids, const std::uint64_t* words,
                                            std::size_t n, std::size_t w, const std::uint32_t* dist,
                                            std::size_t* next, std::size_t take, const std::uint64_t* plane,
                                            std::int64_t* id_at, std::int32_t* estimate_at) {
  switch (w) {
    case 6:
      return pick<6>(ids, words, n, w, dist, next, take, plane, id_at, estimate_at);
    case 16:
      return pick<16>(ids, words, n, w, dist, next, take, plane, id_at, estimate_at);
    default:
      return pick<0>(ids, words, n, w, dist, next, take, plane, id_at, estimate_at);
  }
}

void pick_baseline(const std::int64_t* ids, const std::uint64_t* words, std::size_t n, std::size_t w,
                   const std::uint32_t* dist, std::size_t* next, std::size_t take, const std::uint64_t* plane,
                   std::int64_t* id_at, std::int32_t* estimate_at) {
  pick_any(ids, words, n, w, dist, next, take, plane, id_at, estimate_at);
}

[[gnu::target("popcnt")]] void pick_popcnt(const std::int64_t* ids, const std::uint64_t* words, std::size_t n,
                                           std::size_t w, const std::uint32_t* dist, std::size_t* next,
                                           std::size_t take, const std::uint64_t* plane, std::int64_t* id_at,
                                           std::int32_t* estimate_at) {
  pick_any(ids, words, n, w, dist, next, take, plane, id_at, estimate_at);
}

bool has_popcnt() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return yes;
}

}  // namespace

std::vector<std::int64_t> BitIndex::nearest(std::span<const std::uint64_t> code, std::uint64_t k) const {
  const std::size_t w = words_per_vec_;
  if (k == 0 || code.size() != w || w == 0) return {};
  const std::size_t n = words_.size() / w;
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  std::vector<Entry> heap;
  heap.reserve(cap + 1);
  if (has_popcnt()) {
    scan_popcnt(words_.data(), n, w, code.data(), cap, heap);
  } else {
    scan_baseline(words_.data(), n, w, code.data(), cap, heap);
  }
  std::sort(heap.begin(), heap.end());
  std::vector<std::int64_t> out;
  out.reserve(heap.size());
  for (const Entry& e : heap) out.push_back(ids_[e.slot]);
  return out;
}

std::vector<Candidate> BitIndex::shortlist(std::span<const std::uint64_t> code,
                                           std::span<const float> residual, std::uint64_t pool,
                                           std::uint64_t keep) const {
  const std::size_t w = words_per_vec_;
  if (pool == 0 || keep == 0 || code.size() != w || w == 0) return {};
  const std::size_t n = ids_.size();
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(pool, n));
  std::vector<std::uint32_t> dist(n);
  if (has_popcnt()) {
    distances_popcnt(words_.data(), n, w, code.data(), dist.data());
  } else {
    distances_baseline(words_.data(), n, w, code.data(), dist.data());
  }
  // Counting sort on the distance: next[d] is the Hamming rank the next slot at distance d gets.
  // Slots come in slot order, so equal distances keep it; ranks past the pool are left out.
  std::vector<std::size_t> next(w * 64 + 2, 0);
  for (std::uint32_t d : dist) ++next[d + 1];
  for (std::size_t d = 1; d < next.size(); ++d) next[d] += next[d - 1];
  const std::vector<std::uint64_t> plane = planes(residual, w);
  std::vector<std::int64_t> id_at(take);
  std::vector<std::int32_t> estimate_at(take);
  if (has_popcnt()) {
    pick_popcnt(ids_.data(), words_.data(), n, w, dist.data(), next.data(), take, plane.data(), id_at.data(),
                estimate_at.data());
  } else {
    pick_baseline(ids_.data(), words_.data(), n, w, dist.data(), next.data(), take, plane.data(),
                  id_at.data(), estimate_at.data());
  }
  // Counting sort again, on the estimate, taking the pool in Hamming order so that equal
  // estimates keep it. An estimate is a sum of at most 64·W steps of at most ±31, so bin
  // `largest - e` puts the greatest estimate first.
  const auto largest = static_cast<std::int32_t>(31 * 64 * w);
  std::vector<std::size_t> at(2 * static_cast<std::size_t>(largest) + 2, 0);
  for (std::int32_t e : estimate_at) ++at[static_cast<std::size_t>(largest - e) + 1];
  for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
  const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(keep, take));
  std::vector<Candidate> out(kept);
  for (std::size_t rank = 0; rank < take; ++rank) {
    const std::size_t place = at[static_cast<std::size_t>(largest - estimate_at[rank])]++;
    if (place < kept) out[place] = {id_at[rank], rank, estimate_at[rank]};
  }
  return out;
}

}  // namespace tavo_core::store::bitindex
