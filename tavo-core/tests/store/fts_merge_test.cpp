#include "src/store/sqlite/fts_merge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "item_rows_support.hpp"
#include "store_test_support.hpp"
#include "tavo_platform/expected.hpp"

namespace {

using namespace store_test;
using tavo_core::model::ChunkText;
using tavo_core::model::Hash;
using tavo_core::store::Level1Result;
using tavo_core::store::sqlite::detail::decode_fts_structure;
using tavo_core::store::sqlite::detail::encode_fts_structure;
using tavo_core::store::sqlite::detail::FtsLevel;
using tavo_core::store::sqlite::detail::FtsSegment;
using tavo_core::store::sqlite::detail::FtsStructure;
using tavo_core::store::sqlite::detail::kMergeAt;
using tavo_core::store::sqlite::detail::level_due;

Hash hash_of(std::uint32_t n) {
  Hash h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  h.bytes[31] = 0x5a;
  return h;
}

// Words shared by many contents (so one term's rows lie in many segments) and words of one.
std::vector<ChunkText> chunks_of(std::uint32_t n) {
  std::vector<ChunkText> out;
  for (std::uint32_t i = 0; i < 3; ++i) {
    out.push_back(
        {fmt::format("common lantern{} harbour{} unique{}x{} 灯塔{}", n % 7, n % 3, n, i, n % 5), 8});
  }
  return out;
}

TEST(FtsStructureRecord, RoundTripsAndRefusesDamage) {
  FtsStructure s;
  s.cookie = 0x01020304;
  s.second_form = true;
  s.write_counter = 1234567;
  s.levels.push_back({0, {{1, 1, 3, 1, 1, 0, 0, 12}, {7, 1, 1, 2, 2, 0, 0, 3}}});
  s.levels.push_back({});
  // Values past 2^56 take SQLite's nine-byte varint.
  s.levels.push_back({1,
                      {{65535, 1, 2147483647, std::uint64_t{1} << 60, ~std::uint64_t{0}, 3, 9, 40},
                       {2, 5, 9, 300, 301, 0, 0, 1}}});
  const auto bytes = encode_fts_structure(s);
  const auto back = unwrap(decode_fts_structure(bytes));
  EXPECT_EQ(back.cookie, s.cookie);
  EXPECT_EQ(back.write_counter, s.write_counter);
  ASSERT_EQ(back.levels.size(), s.levels.size());
  for (std::size_t i = 0; i < s.levels.size(); ++i) {
    EXPECT_EQ(back.levels[i].merging, s.levels[i].merging);
    EXPECT_EQ(back.levels[i].segments, s.levels[i].segments);
  }
  EXPECT_EQ(encode_fts_structure(back), bytes);

  // Every shorter record is refused, as are a merge larger than its level and segment id 0.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(decode_fts_structure(std::span(bytes).first(n))) << n;
  }
  FtsStructure bad = s;
  bad.levels[0].merging = 3;
  EXPECT_FALSE(decode_fts_structure(encode_fts_structure(bad)));
  bad = s;
  bad.levels[0].segments[0].id = 0;
  EXPECT_FALSE(decode_fts_structure(encode_fts_structure(bad)));
}

class FtsMergeTest : public ::testing::Test {
 public:
  TempDir dir;
  std::atomic<int> reached{0};  // the test hook's count; outlives the store and its thread
  SqliteStore store = open_store(dir / "tavo.db");

  // One commit, and so at least one new segment, per content.
  void put(std::uint32_t n) { ok(store.put_content(hash_of(n), "text/plain", {}, chunks_of(n))); }
  void purge(std::uint32_t n) {
    ok(store.write([&](Connection& c) { return SqliteStore::purge_content(c, hash_of(n).bytes, {}); }));
  }

  FtsStructure structure() {
    return unwrap(store.read([](Connection& c) -> std::expected<FtsStructure, StoreError> {
      auto st = TAVO_TRY(c.prepare("SELECT block FROM chunk_fts_data WHERE id = 10"));
      if (!TAVO_TRY(st.step())) return std::unexpected(StoreError::not_found("structure"));
      const auto blob = st.blob(0);
      return decode_fts_structure(std::vector<std::uint8_t>(blob.begin(), blob.end()));
    }));
  }
  std::size_t segments() {
    std::size_t n = 0;
    for (const FtsLevel& l : structure().levels) n += l.segments.size();
    return n;
  }
  void integrity_check() {
    ok(store.write([](Connection& c) {
      return c.exec("INSERT INTO chunk_fts(chunk_fts, rank) VALUES ('integrity-check', 0)");
    }));
  }

  // What each query finds, with its scores.
  using Found = std::map<std::string, std::vector<std::pair<std::int64_t, float>>>;
  static constexpr const char* kQueries[] = {"common",     "lantern3", "harbour1",         "unique5x1",
                                             "unique33x2", "灯塔2",    "lantern0 harbour2"};
  Found search_all() {
    Found out;
    for (const char* q : kQueries) out[q] = unwrap(store.search_text(q, 1000));
    return out;
  }
  std::vector<std::int64_t> ids_for(std::string_view q) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, score] : unwrap(store.search_text(q, 1000))) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::int64_t> chunk_ids(std::uint32_t n) { return unwrap(store.chunk_ids_from(hash_of(n), 0)); }
};

// The same rows written in one transaction into a store of their own, and those of `deleted`
// deleted in another (a deletion leaves the totals that rank rows as they were before it): one
// segment, nothing to merge, the answers every layout of segments must give.
FtsMergeTest::Found answers_of_one_segment(const fs::path& db,
                                           const std::map<std::uint32_t, std::vector<std::int64_t>>& ids,
                                           const std::vector<std::uint32_t>& deleted) {
  SqliteStore reference = open_store(db);
  ok(reference.write([&](Connection& c) -> std::expected<void, StoreError> {
    for (const auto& [n, rows] : ids) {
      const auto chunks = chunks_of(n);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        TAVO_TRY(c.execute("INSERT INTO chunk_fts(rowid, text) VALUES (?1, tavo_cjk_bigrams(?2))", rows[i],
                           chunks[i].text));
      }
    }
    return {};
  }));
  ok(reference.write([&](Connection& c) -> std::expected<void, StoreError> {
    for (std::uint32_t n : deleted) {
      for (std::int64_t id : ids.at(n)) TAVO_TRY(c.execute("DELETE FROM chunk_fts WHERE rowid = ?1", id));
    }
    return {};
  }));
  FtsMergeTest::Found out;
  for (const char* q : FtsMergeTest::kQueries) out[q] = unwrap(reference.search_text(q, 1000));
  return out;
}

TEST_F(FtsMergeTest, MergedLevelsAnswerEveryQueryAsOneSegmentWould) {
  std::map<std::uint32_t, std::vector<std::int64_t>> ids;
  for (std::uint32_t n = 0; n < 40; ++n) {
    put(n);
    ids[n] = chunk_ids(n);
  }
  // Deleted before the merges: their tombstones are applied by them.
  purge(5);
  purge(33);
  unwrap(store.merge_text_segments());
  // 40 commits without merges would leave a level due (FTS5's own merge takes 32 at a time).
  EXPECT_FALSE(level_due(structure()));
  const Found expected = answers_of_one_segment(dir / "reference.db", ids, {5, 33});
  EXPECT_EQ(expected.at("common").size(), 38u * 3);
  EXPECT_EQ(search_all(), expected);  // same rows, same scores
  integrity_check();
  EXPECT_FALSE(fs::exists(dir / "tavo.db-chunk_fts_merge"));

  // Rows in merged segments can be deleted, and an id freed at the top is used again by new rows
  // (after an opening: the store gives ids out in order while open).
  const auto last = chunk_ids(39);
  purge(39);
  store = open_store(dir / "tavo.db");
  put(1000);
  const auto reused = chunk_ids(1000);
  EXPECT_EQ(reused, last);
  EXPECT_TRUE(ids_for("unique39x0").empty());
  EXPECT_EQ(ids_for("unique1000x0"), std::vector<std::int64_t>{reused[0]});
  for (std::uint32_t n = 40; n < 60; ++n) put(n);
  unwrap(store.merge_text_segments());
  EXPECT_FALSE(level_due(structure()));
  EXPECT_TRUE(ids_for("unique39x0").empty());
  EXPECT_EQ(ids_for("unique1000x0"), std::vector<std::int64_t>{reused[0]});
  EXPECT_EQ(ids_for("common").size(), (38u - 1 + 1 + 20) * 3);
  integrity_check();
}

TEST_F(FtsMergeTest, TheWriterSeesTheSwapEvenAfterReadingTheTableItself) {
  // Right before the first swap, FTS5 on the writer reads the structure and keeps it.
  store.set_test_hook([this](SqliteStore::TestPoint p) {
    if (p != SqliteStore::TestPoint::FtsMergeBuilt || reached++ != 0) return;
    ok(store.write([](Connection& c) -> std::expected<void, StoreError> {
      TAVO_TRY(c.query_list<std::int64_t>("SELECT rowid FROM chunk_fts WHERE chunk_fts MATCH 'common'"));
      return {};
    }));
  });
  for (std::uint32_t n = 0; n < 20; ++n) put(n);
  unwrap(store.merge_text_segments());
  ASSERT_GE(reached.load(), 1);
  // Had the writer kept the old structure, these writes would list the merged segments again (or
  // lose the merged one) and the check below would fail.
  for (std::uint32_t n = 20; n < 24; ++n) put(n);
  purge(3);
  integrity_check();
  EXPECT_EQ(ids_for("common").size(), 23u * 3);
  EXPECT_TRUE(ids_for("unique3x0").empty());
  EXPECT_EQ(ids_for("unique22x1").size(), 1u);
}

TEST_F(FtsMergeTest, AMergeWhoseSegmentsChangedIsMadeAgain) {
  // Once, between building a merge and swapping it in: a deletion (tombstones on the merged
  // segments) and a new content.
  store.set_test_hook([this](SqliteStore::TestPoint p) {
    if (p != SqliteStore::TestPoint::FtsMergeBuilt || reached++ != 0) return;
    purge(4);
    put(500);
  });
  for (std::uint32_t n = 0; n < 12; ++n) put(n);
  unwrap(store.merge_text_segments());
  EXPECT_GE(reached.load(), 2);  // the first merge was dropped and built again
  EXPECT_FALSE(level_due(structure()));
  integrity_check();
  EXPECT_TRUE(ids_for("unique4x0").empty());
  EXPECT_EQ(ids_for("unique500x2").size(), 1u);
  EXPECT_EQ(ids_for("common").size(), 12u * 3);
}

TEST_F(FtsMergeTest, BatchesBringTheirOwnSegmentOrGoThroughFts5AndAnswerTheSame) {
  const std::int64_t source = add_source(store);
  add_numbered_items(store, source, 7);
  std::vector<std::tuple<std::int64_t, std::uint8_t, double>> jobs;
  for (std::int64_t item = 1; item <= 7; ++item) jobs.emplace_back(item, 1, 0.0);
  ok(store.enqueue_many(jobs));
  std::map<std::int64_t, std::int64_t> job;
  for (const auto& e : unwrap(store.claim(1, 7))) job[e.item_id] = e.id;
  auto result = [&](std::int64_t item, std::uint32_t content) {
    Level1Result r;
    r.job_id = job.at(item);
    r.item_id = item;
    r.hash = hash_of(content);
    r.content = Level1Result::NewContent{"text/plain", {}, chunks_of(content), std::nullopt};
    return r;
  };
  store.set_test_hook([this](SqliteStore::TestPoint p) {
    if (p == SqliteStore::TestPoint::FtsSegmentsWritten) ++reached;
  });
  // Whether the batch's rows went through FTS5 rather than as the batch's own segment.
  auto stored = [&](std::vector<Level1Result> batch) {
    const int before = reached;
    auto out = store.store_and_claim(batch, 1, 0);
    for (const auto& o : out.stored) ok(o);
    return reached == before;
  };
  // All new: the batch's own segment goes in as it is.
  EXPECT_FALSE(stored({result(1, 1), result(2, 2), result(3, 3)}));
  // A content stored before (item 4's) leaves the batch's segment incomplete: item 5's rows go
  // through FTS5.
  EXPECT_TRUE(stored({result(4, 2), result(5, 5)}));
  // Ids taken meanwhile (as another process would) send the batch through FTS5 as well.
  const std::int64_t next =
      store.write([](Connection& c) { return c.query_value<std::int64_t>("SELECT max(id) + 1 FROM chunk"); })
          .value();
  ok(store.write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute(
        "INSERT INTO content(hash, mime, sections, extracted_at) VALUES (x'01', 'text/plain', '[]', 0)"));
    for (std::int64_t id = next; id < next + 40; ++id) {
      TAVO_TRY(c.execute(
          "INSERT INTO chunk(id, content_hash, seq, text, token_count) VALUES (?1, x'01', ?2, '', 1)", id,
          id - next));
    }
    return {};
  }));
  EXPECT_TRUE(stored({result(6, 6), result(7, 7)}));
  std::map<std::uint32_t, std::vector<std::int64_t>> ids;
  for (std::uint32_t n : {1u, 2u, 3u, 5u, 6u, 7u}) ids[n] = chunk_ids(n);
  ASSERT_EQ(ids[6].size(), 3u);
  EXPECT_GE(ids[6][0], next + 40);
  purge(3);  // rows of a segment that went in as built

  integrity_check();
  unwrap(store.merge_text_segments());
  integrity_check();
  const Found expected = answers_of_one_segment(dir / "reference.db", ids, {3});
  EXPECT_EQ(expected.at("common").size(), 5u * 3);
  EXPECT_EQ(search_all(), expected);
  EXPECT_TRUE(ids_for("unique3x1").empty());
  EXPECT_EQ(ids_for("unique7x2").size(), 1u);
}

TEST_F(FtsMergeTest, TheThreadMergesAfterWrites) {
  for (std::uint32_t n = 0; n < 3 * kMergeAt; ++n) put(n);
  // The thread merges in the background; wait for it to leave no level due.
  for (int i = 0; i < 500 && level_due(structure()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(level_due(structure()));
  EXPECT_EQ(ids_for("common").size(), 3u * kMergeAt * 3);
  integrity_check();
}

}  // namespace
