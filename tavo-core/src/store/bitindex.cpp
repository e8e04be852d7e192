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

}  // namespace tavo_core::store::bitindex
