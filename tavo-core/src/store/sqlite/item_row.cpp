/*
 * Turns one result row, read by position, into an Item. row_to_item first checks the storage class
 * of each column, so the reads after it meet only the type they expect, or NULL where that is
 * allowed. Hash, level, state and extra then get a conversion of their own, and the first error
 * ends the read without an Item. The name and type tables here follow the column order of
 * ITEM_COLUMNS, so the three must change together.
 */
#include "store/sqlite/item_row.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>

#include "store/sqlite/column.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

// Used for error text only, indexed by column position: a mismatch at column 10 is reported as
// accessed_at.
constexpr std::array<std::string_view, 16> kNames = {
    "id",         "source_id",   "uri",         "title",        "kind",        "mime",  "size",    "inode",
    "created_at", "modified_at", "accessed_at", "content_hash", "index_level", "state", "summary", "extra"};

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Checks that column `col` holds `type`, or NULL when `nullable`.
std::expected<void, StoreError> expect_type(const Statement& row, int col, int type, bool nullable) {
  const int actual = row.column_type(col);
  if (actual == type || (nullable && actual == SQLITE_NULL)) return {};
  return std::unexpected(sqlite_error(
      SQLITE_MISMATCH,
      fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), col, kNames[col])));
}

// For a column that passed the type check as Text but whose content can't be converted.
StoreError conversion_error(int col, std::string_view inner) {
  return sqlite_error(SQLITE_MISMATCH,
                      fmt::format("Conversion error from type Text at index: {}, {}", col, inner));
}

}  // namespace

std::expected<model::Item, StoreError> row_to_item(const Statement& row) {
  static constexpr struct {
    int type;
    bool nullable;
  } kTypes[16] = {
      {SQLITE_INTEGER, false}, {SQLITE_INTEGER, false}, {SQLITE_TEXT, false},    {SQLITE_TEXT, false},
      {SQLITE_TEXT, false},    {SQLITE_TEXT, true},     {SQLITE_INTEGER, false}, {SQLITE_INTEGER, true},
      {SQLITE_INTEGER, true},  {SQLITE_INTEGER, false}, {SQLITE_INTEGER, true},  {SQLITE_BLOB, true},
      {SQLITE_INTEGER, false}, {SQLITE_TEXT, false},    {SQLITE_TEXT, true},     {SQLITE_TEXT, false}};
  // Must finish before the first read: SQLite's column readers convert silently, so the text "abc"
  // read as an integer would give 0 instead of an error.
  for (int col = 0; col < 16; ++col) {
    TAVO_TRY(expect_type(row, col, kTypes[col].type, kTypes[col].nullable));
  }
  model::Item item;
  item.id = row.int64(0);
  item.source_id = row.int64(1);
  item.uri = row.text(2);
  item.title = row.text(3);
  item.kind = row.text(4);
  item.mime = row.get<std::optional<std::string>>(5);
  item.size = row.int64(6);
  item.inode = row.get<std::optional<std::int64_t>>(7);
  item.created_at = row.get<std::optional<std::int64_t>>(8);
  item.modified_at = row.int64(9);
  item.accessed_at = row.get<std::optional<std::int64_t>>(10);
  if (!row.is_null(11)) {
    const auto blob = row.blob(11);
    item.content_hash = model::Hash::from_blob(blob.data(), blob.size());
  }
  // The type check proved only that this is an integer. The range is checked here, so 256 is an
  // error rather than wrapping to 0.
  auto level = TAVO_TRY(column_int<std::uint8_t>(row, 12));
  item.index_level = level;
  const std::string_view word = row.text_view(13);
  auto state = model::ItemState::parse(word);
  if (!state) return std::unexpected(conversion_error(13, fmt::format("未知的 item.state：{}", word)));
  item.state = *state;
  item.summary = row.get<std::optional<std::string>>(14);
  // The parser reports bad input by throwing, and empty text counts as bad input. Catching it here
  // keeps the failure in the returned error like the others.
  try {
    item.extra = nlohmann::json::parse(row.text_view(15));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(conversion_error(15, e.what()));
  }
  return item;
}

bool is_stuck(std::string_view state_word) {
  return state_word == "offline" || state_word == "too_large" || state_word == "extract_failed" ||
         state_word == "unsupported" || state_word == "restricted" || state_word == "cloud_only";
}

}  // namespace tavo_core::store::sqlite
