/*
 * Maps item states to words and back through one table, so the two directions cannot disagree.
 */
#include "tavo_core/model/item_state.hpp"

namespace tavo_core::model {

namespace {

// Indexed by ItemState::Value.
constexpr std::array<std::string_view, ItemState::kCount> kWords = {
    "ok", "offline", "too_large", "extract_failed", "needs_ocr", "unsupported", "restricted", "cloud_only",
};

}  // namespace

std::optional<ItemState> ItemState::parse(std::string_view word) {
  // The match is exact and case-sensitive: "offline" parses, "Offline" gives none.
  for (Value v : all()) {
    if (kWords[v] == word) return ItemState(v);
  }
  return std::nullopt;
}

std::string_view ItemState::as_str() const {
  return kWords[v_];
}

}  // namespace tavo_core::model
