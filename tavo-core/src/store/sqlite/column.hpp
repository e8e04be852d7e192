// Checked reads of result columns that the store's records hold in narrower types than SQLite's
// 64-bit integers. A stored value that does not fit is the read's error, never a silent wrap.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>

#include "tavo_core/model/hash.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite {

inline constexpr int kSqliteRange = 25;  // SQLITE_RANGE, without pulling in sqlite3.h

template <typename T>
std::expected<T, StoreError> column_int(const Statement& st, int col) {
  const std::int64_t v = st.int64(col);
  const bool fits =
      v < 0 ? v >= static_cast<std::int64_t>(std::numeric_limits<T>::min())
            : static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (!fits)
    return std::unexpected(
        sqlite_error(kSqliteRange, fmt::format("Integral value out of range at index {}: {}", col, v)));
  return static_cast<T>(v);
}

inline std::expected<std::uint32_t, StoreError> column_u32(const Statement& st, int col) {
  return column_int<std::uint32_t>(st, col);
}

// Hash blobs bound as parameters.
inline Blob blob_of(const model::Hash& h) {
  return Blob{h.bytes};
}

}  // namespace tavo_core::store::sqlite
