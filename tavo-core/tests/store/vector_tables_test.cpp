// Per-model vector tables: safe names, blob formats, existence checks and the one-time
// conversion of legacy sqlite-vec tables at opening.
#include "src/store/sqlite/vector_tables.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "src/store/sqlite/functions.hpp"
#include "store_test_support.hpp"

namespace {

using namespace store_test;
namespace sq = tavo_core::store::sqlite;
using sq::Blob;

// Every scalar value other than an ASCII letter or digit becomes one underscore, so the mapping
// works on decoded characters, not bytes, and its result can be spliced into a table name. The
// empty id maps to an empty string.
TEST(VectorTables, SafeNamesAndQuotedTableNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model-x.2", "model_x_2"},
      {"multilingual-e5-small", "multilingual_e5_small"},
      {"é", "_"},  // one scalar value, two bytes: one "_"
      {"日本語", "___"},
      {"a\xF0\x9F\x98\x80"
       "b",
       "a_b"},  // four bytes, one scalar value
      {"AZaz09", "AZaz09"},
      {"\"x\"; DROP", "_x___DROP"},
      {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(sq::safe_model(id), want) << id;
  // The mapping is many-to-one: ids that differ only in punctuation share one set of tables.
  EXPECT_EQ(sq::float_table("a-b"), sq::float_table("a.b"));
  // The double quotes are part of the returned name, so callers concatenate it into SQL as it is.
  EXPECT_EQ(sq::float_table("m-1"), "\"vecf_m_1\"");
  EXPECT_EQ(sq::code_table("m-1"), "\"vecb_m_1\"");
  EXPECT_EQ(sq::legacy_vector_table("m-1"), "\"vec_m_1\"");
  EXPECT_EQ(sq::legacy_code_table("m-1"), "\"vecbit_m_1\"");
}

TEST(VectorTables, FloatBlobsAreLittleEndianF32) {
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000, each written lowest byte first.
  EXPECT_EQ(sq::f32_bytes(std::vector<float>{1.0f, -2.0f}),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  const std::vector<float> v{0.5f, -0.0f, std::numeric_limits<float>::infinity(), 3.25e-20f};
  auto bytes = sq::f32_bytes(v);
  bytes.push_back(0xAA);
  bytes.push_back(0xBB);  // 4·dim + 2 bytes
  // 18 bytes hold four whole floats; the two left over are ignored rather than rejected.
  const auto back = sq::decode_f32(bytes);
  ASSERT_EQ(back.size(), v.size());
  // Compared as bit patterns because -0.0f == 0.0f, so a float comparison would miss a lost sign.
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i]));
  EXPECT_TRUE(sq::decode_f32(std::vector<std::uint8_t>{1, 2, 3}).empty());
}

TEST(VectorTables, CreateExistsAndList) {
  TempDir dir;
  SqliteStore s = open_store(dir / "tavo.db");
  ok(s.write([](Connection& c) -> std::expected<void, StoreError> {
    if (auto r = sq::create_vector_tables(c, "m-1"); !r) return r;
    if (auto r = sq::create_vector_tables(c, "m.1"); !r) return r;  // same tables, no error
    // 'z' gets a model row but no vector tables, so the checks below can tell a registered model
    // from one whose tables exist.
    auto r = c.exec("INSERT INTO model VALUES ('m-1', 3, 'unspecified', 1), ('z', 3, 'unspecified', 1)");
    return r;
  }));
  ok(s.read([&](Connection& c) -> std::expected<void, StoreError> {
    for (const char* name : {"vecf_m_1", "\"vecf_m_1\"", "vecb_m_1", "item_kind", "item_ai"}) {
      EXPECT_TRUE(unwrap(sq::table_exists(c, name))) << name;
    }
    EXPECT_FALSE(unwrap(sq::table_exists(c, "vecf_z")));
    // A quoted empty name is reported as absent, not as an error.
    EXPECT_FALSE(unwrap(sq::table_exists(c, "\"\"")));
    EXPECT_EQ(unwrap(s.models(c)), (std::vector<std::string>{"m-1", "z"}));
    return {};
  }));
  // Column layout: chunk_id key, NOT NULL blob.
  auto null_vector =
      s.write([](Connection& c) { return c.execute("INSERT INTO \"vecf_m_1\" VALUES (1, NULL)"); });
  // Key 1 is free in the still empty table, so only the NULL blob can make this insert fail.
  EXPECT_FALSE(null_vector.has_value());
}

TEST(VectorTables, LegacyTablesAreConvertedOnceAtOpening) {
  TempDir dir;
  const fs::path p = dir / "tavo.db";
  const std::vector<float> old_v{1.0f, 2.0f, 3.0f}, legacy1{9.0f, 9.0f, 9.0f}, legacy2{0.25f, 0.5f, 0.75f};
  {
    SqliteStore s = open_store(p);
    ok(s.write([&](Connection& c) -> std::expected<void, StoreError> {
      // The file is left with both layouts: chunk 1 will be in the new and the legacy table with
      // different vectors, chunk 2 only in the legacy one.
      if (auto r = c.exec("INSERT INTO model VALUES ('m-1', 3, 'unspecified', 1);"
                          "CREATE TABLE \"vecf_m_1\" (chunk_id INTEGER PRIMARY KEY, v BLOB NOT NULL);"
                          "CREATE VIRTUAL TABLE \"vec_m_1\" USING vec0("
                          "chunk_id INTEGER PRIMARY KEY, embedding FLOAT[3] distance_metric=cosine);"
                          "CREATE TABLE \"vecbit_m_1\" (chunk_id INTEGER PRIMARY KEY, b BLOB NOT NULL);");
          !r) {
        return r;
      }
      const auto b0 = sq::f32_bytes(old_v), b1 = sq::f32_bytes(legacy1), b2 = sq::f32_bytes(legacy2);
      // The braced list runs all three inserts before the loop looks at the first result.
      for (auto r : {c.execute("INSERT INTO \"vecf_m_1\" VALUES (1, ?1)", Blob{b0}),
                     c.execute("INSERT INTO \"vec_m_1\"(chunk_id, embedding) VALUES (1, ?1)", Blob{b1}),
                     c.execute("INSERT INTO \"vec_m_1\"(chunk_id, embedding) VALUES (2, ?1)", Blob{b2})}) {
        if (!r) return std::unexpected(r.error());
      }
      return {};
    }));
  }
  // Capturing starts after the setup store has closed, so it covers just the two openings below.
  LogCapture logs;
  {
    SqliteStore s = open_store(p);
    ok(s.read([&](Connection& c) -> std::expected<void, StoreError> {
      EXPECT_FALSE(unwrap(sq::table_exists(c, "vec_m_1")));
      EXPECT_FALSE(unwrap(sq::table_exists(c, "vecbit_m_1")));
      // The setup never created this table, so the opening must have.
      EXPECT_TRUE(unwrap(sq::table_exists(c, "vecb_m_1")));
      auto st = unwrap(c.prepare("SELECT chunk_id, v FROM \"vecf_m_1\" ORDER BY chunk_id"));
      EXPECT_TRUE(unwrap(st.step()));
      EXPECT_EQ(sq::decode_f32(st.blob(1)), old_v);  // rows already there win
      EXPECT_TRUE(unwrap(st.step()));
      // Chunk 2 had no row in the new table, so its legacy vector is carried over.
      EXPECT_EQ(st.int64(0), 2);
      EXPECT_EQ(sq::decode_f32(st.blob(1)), legacy2);
      EXPECT_FALSE(unwrap(st.step()));
      return {};
    }));
  }
  EXPECT_EQ(logs.lines_starting("向量迁移到普通表（一次性）"),
            std::vector<std::string>{"向量迁移到普通表（一次性） model=m-1"});
  { SqliteStore again = open_store(p); }
  // Still one line after another opening: the legacy tables are gone, so there is nothing left to
  // convert.
  EXPECT_EQ(logs.lines_starting("向量迁移到普通表（一次性）").size(), 1u);
}

TEST(VectorTables, AFailedConversionFailsTheOpeningAndKeepsEarlierModels) {
  TempDir dir;
  const fs::path p = dir / "tavo.db";
  {
    SqliteStore s = open_store(p);
    // Both legacy tables are plain ones. The blob in vec_a is [1, 1], matching dim 2, while vec_b
    // has no embedding column, which makes its conversion fail.
    writer_exec(s,
                "INSERT INTO model VALUES ('a', 2, 'unspecified', 1), ('b', 2, 'unspecified', 1);"
                "CREATE TABLE \"vec_a\" (chunk_id INTEGER PRIMARY KEY, embedding BLOB);"
                "INSERT INTO \"vec_a\" VALUES (5, x'0000803f0000803f');"
                "CREATE TABLE \"vec_b\" (chunk_id INTEGER PRIMARY KEY, no_embedding BLOB);");
  }
  auto failed = SqliteStore::open(p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StoreError::Sqlite>()) << failed.error().message();
  // A bare connection is used to inspect the file, since opening the store would run into vec_b
  // again.
  sq::register_extensions();
  auto c = unwrap(Connection::open(p, 0x8041));
  EXPECT_FALSE(unwrap(sq::table_exists(c, "vec_a")));
  EXPECT_EQ(unwrap(c.query_value<std::int64_t>("SELECT chunk_id FROM \"vecf_a\"")), 5);
  // The failed model keeps its legacy table and gains no new one, while the conversion of 'a'
  // stays committed: each model is converted completely or not at all.
  EXPECT_TRUE(unwrap(sq::table_exists(c, "vec_b")));
  EXPECT_FALSE(unwrap(sq::table_exists(c, "vecf_b")));
}

}  // namespace
