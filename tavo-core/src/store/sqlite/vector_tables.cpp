// The per-model vector tables: names, creation, listing and the one-time conversion of the
// legacy sqlite-vec tables.
#include "store/sqlite/vector_tables.hpp"

#include <bit>
#include <cstring>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::sqlite {

// Turns model ids into table names, creates and converts the tables behind them, and packs vectors
// into the blobs they hold. A name passes through safe_model and then quoted before it is
// concatenated into SQL, since SQLite cannot bind a table name as a parameter. Migration takes the
// ids from list_models and runs migrate_model on each, which needs the new tables in place before
// it moves legacy rows. f32_bytes and decode_f32 are inverses, so a change to one must be matched
// in the other or stored vectors become unreadable.
std::string safe_model(std::string_view model_id) {
  std::string out;
  out.reserve(model_id.size());
  for (std::size_t i = 0; i < model_id.size();) {
    // Advances i past the code point it decodes, which is why the loop header has no increment.
    const char32_t c = tavo_platform::utf8::next_code_point(model_id, i);
    const bool alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out.push_back(alnum ? static_cast<char>(c) : '_');
  }
  return out;
}

namespace {
// The four prefixes passed in differ before the model part begins, so two kinds of table can never
// share a name, whatever the id.
std::string quoted(std::string_view prefix, std::string_view model_id) {
  return "\"" + std::string(prefix) + safe_model(model_id) + "\"";
}
}  // namespace

std::string float_table(std::string_view model_id) {
  return quoted("vecf_", model_id);
}
std::string code_table(std::string_view model_id) {
  return quoted("vecb_", model_id);
}
std::string legacy_vector_table(std::string_view model_id) {
  return quoted("vec_", model_id);
}
std::string legacy_code_table(std::string_view model_id) {
  return quoted("vecbit_", model_id);
}

// sqlite_master holds names without their quotes, so a quoted name would never match unless
// stripped first.
std::expected<bool, StoreError> table_exists(Connection& conn, std::string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = ?1)", name);
}

std::expected<void, StoreError> create_vector_tables(Connection& conn, std::string_view model_id) {
  return conn.exec("CREATE TABLE IF NOT EXISTS " + float_table(model_id) +
                   " (chunk_id INTEGER PRIMARY KEY, v BLOB NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS " +
                   code_table(model_id) + " (chunk_id INTEGER PRIMARY KEY, b BLOB NOT NULL);");
}

std::expected<std::vector<std::string>, StoreError> list_models(Connection& conn) {
  return conn.query_list<std::string>("SELECT id FROM model");
}

namespace {

std::expected<void, StoreError> migrate_model(Connection& conn, const std::string& model_id) {
  if (auto made = create_vector_tables(conn, model_id); !made) return made;
  const std::string legacy = legacy_vector_table(model_id);
  auto has_legacy = TAVO_TRY(table_exists(conn, legacy));
  if (has_legacy) {
    tavo_platform::log::info("tavo_core::store::sqlite", "向量迁移到普通表（一次性）", {{"model", model_id}});
    // vec0 returns its embedding column as little-endian f32 bytes: the float table's format.
    auto copied =
        conn.exec("INSERT OR IGNORE INTO " + float_table(model_id) +
                  "(chunk_id, v) SELECT chunk_id, embedding FROM " + legacy + ";DROP TABLE " + legacy + ";");
    if (!copied) return copied;
  }
  const std::string legacy_codes = legacy_code_table(model_id);
  auto has_codes = TAVO_TRY(table_exists(conn, legacy_codes));
  // Codes can be derived again from the vectors. Copied rows get no code here, so the float and
  // code counts differ and ensure_bits_loaded rebuilds the codes.
  if (has_codes) return conn.exec("DROP TABLE " + legacy_codes + ";");
  return {};
}

}  // namespace

std::expected<void, StoreError> migrate_vectors(Connection& conn) {
  // Only the ids are used; the dimension lives in the rows themselves.
  const auto ids = TAVO_TRY(list_models(conn));
  for (const std::string& id : ids) {
    auto done = conn.immediate_transaction(
        [&](Connection& c) -> std::expected<void, StoreError> { return migrate_model(c, id); });
    if (!done) return done;
  }
  return {};
}

std::vector<std::uint8_t> f32_bytes(std::span<const float> vector) {
  std::vector<std::uint8_t> out;
  out.reserve(vector.size() * 4);
  for (float f : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting fixes the byte order whatever the host's: 1.0f is 0x3F800000 and is stored as 00 00
    // 80 3F.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return out;
}

std::vector<float> decode_f32(std::span<const std::uint8_t> bytes) {
  // Integer division keeps the reads below in bounds: 10 bytes give 2 floats, and only bytes 0 to
  // 7 are read.
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Starts at the highest byte, so 00 00 80 3F builds up as 0x3F, 0x3F80, 0x3F8000, 0x3F800000,
    // which is 1.0f again.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[i * 4 + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace tavo_core::store::sqlite
