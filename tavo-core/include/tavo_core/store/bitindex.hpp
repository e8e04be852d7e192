// One-bit codes of embedding vectors and an in-memory index that finds the codes nearest to a
// query by Hamming distance.
//
// Every vector component becomes one bit: set when the component lies strictly above the model's
// mean for that component. Bit i of a code lives in word i / 64 at bit position i % 64 (least
// significant first); bits above the vector's length are 0. The index is the candidate filter of
// the nearest-neighbour search: it proposes the few thousand chunk ids whose codes differ least
// from the query's, and the caller ranks those exactly by cosine distance.
//
// The store keeps the same codes in each model's code table, in the byte form of `to_bytes`, so an
// index can be rebuilt at start without recomputing them.
//
// Nothing here touches the database or locks anything: the store keeps one index per model in a
// map guarded by its own mutex, and every call happens under that mutex. No operation fails;
// input of the wrong width is ignored (upsert) or gives an empty answer (nearest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace tavo_core::store::bitindex {

// The code of `vector` against `mean`: ceil(len / 64) words. A component equal to its mean, or
// NaN on either side, gives 0. Mean values past the vector's end are ignored; components past the
// mean's end are compared with 0.0, so an empty mean makes every bit a sign test.
std::vector<std::uint64_t> quantize(std::span<const float> vector, std::span<const float> mean);

// Stored form of a code: each word as 8 bytes little-endian, in order; no header, no length.
// Component i is therefore bit (i % 8) of byte (i / 8).
std::vector<std::uint8_t> to_bytes(std::span<const std::uint64_t> words);

// One word per whole 8 bytes; a trailing 1 to 7 bytes are ignored.
std::vector<std::uint64_t> from_bytes(std::span<const std::uint8_t> bytes);

// A candidate of `BitIndex::shortlist`.
struct Candidate {
  std::int64_t id = 0;
  std::uint64_t hamming_rank = 0;  // place in Hamming order (distance, then slot), from 0
  std::int32_t estimate = 0;       // greater is nearer
};

// Codes of one width, W words each, kept back to back in slot order so that a search is a single
// linear pass over memory. Slot order is insertion order until a removal moves the last slot into
// the hole it leaves.
class BitIndex {
 public:
  // An empty index whose codes are all `words_per_vec` words long; the width never changes.
  explicit BitIndex(std::uint64_t words_per_vec);

  // Stores the code of `id`, or overwrites it in place when `id` is already held (the slot does
  // not move). A code of another width than the index's is ignored.
  void upsert(std::int64_t id, std::span<const std::uint64_t> code);

  // Drops `id` (swap-remove: the last slot takes its place). Unknown ids are ignored.
  void remove(std::int64_t id);

  // Up to k ids ordered by Hamming distance to `code`, ties by slot. Empty when k is 0 or the
  // code's width differs from the index's.
  std::vector<std::int64_t> nearest(std::span<const std::uint64_t> code, std::uint64_t k) const;

  // The `pool` codes nearest to `code` by Hamming distance (ties by slot), narrowed to the `keep`
  // best of them by a finer estimate that uses the query's values instead of its code: the sum of
  // `residual` (query minus mean, component by component; missing components count 0) over the
  // code's set bits, the greater the nearer. Returned best estimate first; equal estimates keep
  // Hamming order. Each candidate carries its place in Hamming order, which the caller uses to
  // break ties between equal exact distances. Empty when pool or keep is 0 or the code's width
  // differs from the index's.
  std::vector<Candidate> shortlist(std::span<const std::uint64_t> code, std::span<const float> residual,
                                   std::uint64_t pool, std::uint64_t keep) const;

  std::size_t size() const { return ids_.size(); }
  std::uint64_t words_per_vec() const { return words_per_vec_; }
  bool contains(std::int64_t id) const { return slots_.contains(id); }

 private:
  std::vector<std::int64_t> ids_;                          // slot -> chunk id
  std::vector<std::uint64_t> words_;                       // slot s owns words [s*W, s*W + W)
  std::unordered_map<std::int64_t, std::uint64_t> slots_;  // chunk id -> slot
  std::uint64_t words_per_vec_;
};

}  // namespace tavo_core::store::bitindex
