// The state of an item, stored as its word in column item.state. A trigger in the database
// refuses any other word, and reading a row with an unknown word fails, so the set is closed.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo_core::model {

class ItemState {
 public:
  // In declaration order; the numeric values are not stored anywhere, only the words.
  enum Value : std::uint8_t {
    Ok,             // "ok": normal
    Offline,        // "offline": the source's root is unreachable; hidden from listings and searches
    TooLarge,       // "too_large": above the extraction size limit
    ExtractFailed,  // "extract_failed": extraction failed and was given up
    NeedsOcr,       // "needs_ocr": no text layer (a scan)
    Unsupported,    // "unsupported": no text for this kind (also every name-only entry)
    Restricted,     // "restricted": in a deny-mode sensitive folder; stays at level 0
    CloudOnly,      // "cloud_only": a cloud placeholder; stays at level 0
  };
  static constexpr std::size_t kCount = 8;

  constexpr ItemState() = default;
  constexpr ItemState(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // The state whose word equals `word` exactly (case-sensitive, no trimming).
  static std::optional<ItemState> parse(std::string_view word);
  // The word bound into SQL.
  std::string_view as_str() const;

  static constexpr std::array<Value, kCount> all() {
    return {Ok, Offline, TooLarge, ExtractFailed, NeedsOcr, Unsupported, Restricted, CloudOnly};
  }

 private:
  Value v_ = Ok;
};

}  // namespace tavo_core::model

template <>
struct fmt::formatter<tavo_core::model::ItemState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tavo_core::model::ItemState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.as_str(), ctx);
  }
};
