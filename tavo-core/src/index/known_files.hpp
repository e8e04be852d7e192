// What the store holds under a folder being compared, read once before the walk: for every item
// its id, modification time and size, found by URI.
//
// A whole root holds a million items or more, and every walked entry is looked up once, so the
// layout is kept flat: the URIs are packed end to end in one buffer, the records sit in one
// array, and an open-addressing table of record numbers (each with the upper half of its URI's
// hash, so a probe rarely touches a record it does not want) finds them. Nothing is allocated
// per item.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_core::index::live {

class KnownFiles {
 public:
  struct Record {
    std::int64_t id = 0;
    std::int64_t modified_at = 0;
    std::int64_t size = 0;
    const char* rest = nullptr;  // the URI after the common prefix, or the whole URI
    std::uint32_t rest_len = 0;
    bool prefixed = false;  // whether the URI starts with the common prefix
    bool seen = false;
  };

  // `prefix` is what (nearly) every URI added starts with; it is kept once, not per item.
  explicit KnownFiles(std::string prefix) : prefix_(std::move(prefix)) {}

  // Adds one item; `index()` must run before the first `find()`. URIs are unique per source, so
  // no URI is added twice.
  void add(std::int64_t id, std::string_view uri, std::int64_t modified_at, std::int64_t size) {
    const bool prefixed = uri.starts_with(prefix_);
    if (prefixed) uri.remove_prefix(prefix_.size());
    if (count_ % kRecordBlock == 0)
      records_.push_back(std::make_unique_for_overwrite<Record[]>(kRecordBlock));
    records_.back()[count_ % kRecordBlock] =
        Record{id, modified_at, size, keep(uri), static_cast<std::uint32_t>(uri.size()), prefixed};
    ++count_;
  }

  // Builds the look-up table over everything added.
  void index() {
    std::size_t cap = 16;
    while (cap < count_ * 2) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    for (std::size_t i = 0; i < count_; ++i) {
      const Record& r = record(i);
      const std::uint64_t h = hash(std::string_view(r.rest, r.rest_len), r.prefixed);
      std::size_t at = h & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = (h & kHighHalf) | (i + 1);
    }
  }

  // The record of the URI, or null.
  Record* find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    const bool prefixed = key.starts_with(prefix_);
    if (prefixed) key.remove_prefix(prefix_.size());
    const std::uint64_t h = hash(key, prefixed);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) return nullptr;
      if ((slot & kHighHalf) != (h & kHighHalf)) continue;
      Record& r = record((slot & ~kHighHalf) - 1);
      if (r.prefixed == prefixed && std::string_view(r.rest, r.rest_len) == key) return &r;
    }
  }

  std::string uri(const Record& r) const {
    std::string out = r.prefixed ? prefix_ : std::string();
    out.append(r.rest, r.rest_len);
    return out;
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  const Record& record(std::size_t i) const { return records_[i / kRecordBlock][i % kRecordBlock]; }
  Record& record(std::size_t i) { return records_[i / kRecordBlock][i % kRecordBlock]; }

 private:
  static constexpr std::uint64_t kHighHalf = 0xFFFFFFFF00000000ull;
  static constexpr std::size_t kRecordBlock = 1 << 16;
  static constexpr std::size_t kTextBlock = 1 << 22;

  static std::uint64_t hash(std::string_view rest, bool prefixed) {
    return std::hash<std::string_view>{}(rest) ^ (prefixed ? 0x9E3779B97F4A7C15ull : 0);
  }

  // A copy of the text in the current block of text; blocks never move, so the copy stays put.
  const char* keep(std::string_view text) {
    if (text_.empty() || text.size() > kTextBlock - text_used_) {
      text_.push_back(std::make_unique_for_overwrite<char[]>(std::max(kTextBlock, text.size())));
      text_used_ = 0;
    }
    char* at = text_.back().get() + text_used_;
    std::copy(text.begin(), text.end(), at);
    text_used_ += text.size();
    return at;
  }

  std::string prefix_;
  std::vector<std::unique_ptr<Record[]>> records_;  // blocks of kRecordBlock
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> text_;  // blocks of at least kTextBlock
  std::size_t text_used_ = 0;                  // bytes used in the last block
  std::vector<std::uint64_t> slots_;           // upper hash half | record number + 1; 0 when free
  std::size_t mask_ = 0;
};

}  // namespace tavo_core::index::live
