// Reading item rows. Every statement that returns items selects exactly ITEM_COLUMNS, in this
// order (each prefixed with "i." where the item table is joined under that alias), and hands each
// row to row_to_item, which reads it by position.
#pragma once

#include <expected>
#include <string_view>

#include "tavo_core/model/item.hpp"
#include "tavo_core/store/error.hpp"
#include "tavo_core/store/sqlite/connection.hpp"

namespace tavo_core::store::sqlite {

inline constexpr std::string_view ITEM_COLUMNS =
    "id, source_id, uri, title, kind, mime, size, inode, created_at, modified_at, accessed_at, "
    "content_hash, index_level, state, summary, extra";

// One row of ITEM_COLUMNS as an Item. A content_hash blob that is not 32 bytes reads as none. A
// column of the wrong type, an index_level outside 0..255, a state that is not a state word
// ("未知的 item.state：{word}") or an extra that is not JSON is a `Sqlite` error naming the column.
std::expected<model::Item, StoreError> row_to_item(const Statement& row);

// Whether items in this state (a stored state word) are stuck at their level for the progress
// counts: "offline", "too_large", "extract_failed", "unsupported", "restricted" and "cloud_only"
// are; "ok", "needs_ocr" and any other text are not.
bool is_stuck(std::string_view state_word);

}  // namespace tavo_core::store::sqlite
