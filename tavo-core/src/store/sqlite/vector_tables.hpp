// Names, byte formats and upkeep of the per-model vector tables.
//
// Every registered embedding model (table `model`) owns two ordinary tables keyed by chunk id,
// created here rather than by the schema migrations because they come and go with models:
//
//   "vecf_<safe>"  chunk_id INTEGER PRIMARY KEY, v BLOB NOT NULL   the vector (f32_bytes)
//   "vecb_<safe>"  chunk_id INTEGER PRIMARY KEY, b BLOB NOT NULL   its one-bit code (bitindex)
//
// where <safe> is `safe_model` of the model id. Table names are the only values ever written into
// SQL text, always between double quotes, and `safe_model` leaves nothing in them but ASCII
// letters, digits and "_". Neither table has foreign keys: the vector and purge operations
// delete their rows by name.
//
// Older databases kept each model's vectors in a sqlite-vec virtual table "vec_<safe>" and codes
// in "vecbit_<safe>"; `migrate_vectors` converts them once, at opening. Reading a legacy table
// needs the vec0 module, which the store registers on every connection when vec0.so is present.
//
// Every routine takes its connection from the caller and opens none of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_core/store/error.hpp"

namespace tavo_core::store::sqlite {

class Connection;

// The model id with every Unicode scalar value that is not an ASCII letter or digit replaced by
// one "_" (model-x.2 → model_x_2, é → _). Ids that differ only in such characters share tables.
std::string safe_model(std::string_view model_id);

// Quoted table names for a model: "vecf_<safe>", "vecb_<safe>" and the legacy "vec_<safe>",
// "vecbit_<safe>", each including its double quotes.
std::string float_table(std::string_view model_id);
std::string code_table(std::string_view model_id);
std::string legacy_vector_table(std::string_view model_id);
std::string legacy_code_table(std::string_view model_id);

// Whether any schema object (table, index, trigger, view) has this name; leading and trailing
// double quotes are ignored, so a quoted table name can be passed as it is.
std::expected<bool, StoreError> table_exists(Connection& conn, std::string_view name);

// Creates the float and code tables of a model if they are missing. No transaction of its own.
std::expected<void, StoreError> create_vector_tables(Connection& conn, std::string_view model_id);

// The ids of the registered models, in the order SQLite returns them.
std::expected<std::vector<std::string>, StoreError> list_models(Connection& conn);

// For every registered model, in one immediate transaction per model: create its tables, copy
// the rows of a legacy vec0 table into the float table (rows already there win) and drop it, and
// drop a legacy code table unread. Models converted before a failure stay converted.
std::expected<void, StoreError> migrate_vectors(Connection& conn);

// Float blob: each component as a 32-bit IEEE float, little-endian, in order (4·dim bytes).
std::vector<std::uint8_t> f32_bytes(std::span<const float> vector);
// len / 4 floats; a trailing 1 to 3 bytes are ignored.
std::vector<float> decode_f32(std::span<const std::uint8_t> bytes);

}  // namespace tavo_core::store::sqlite
