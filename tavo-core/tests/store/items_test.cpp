/*
 * Tests the store's item operations: importing rows, moving index levels, patching extra,
 * renaming, restricting, requeueing and deleting. The fixture opens a fresh database with one
 * source; tests make rows through the store's own calls, use plain SQL to force states or add
 * jobs, and read the outcome back through row_to_item or counts. Several tests turn on shared
 * content: items refer to a content by hash, and its chunks and vectors may go only when no
 * remaining item holds that hash. The last two tests need no item rows: they give row_to_item
 * hand-made columns and is_stuck plain words.
 */
#include <gtest/gtest.h>

#include "src/store/sqlite/vector_tables.hpp"
#include "store_test_support.hpp"
#include "tavo_core/store/sqlite/item_row.hpp"

namespace {

using namespace store_test;
using tavo_core::model::ChunkText;
using tavo_core::model::Hash;
using tavo_core::model::Item;
using tavo_core::model::ItemMeta;
using tavo_core::model::ItemState;
using tavo_core::store::sqlite::row_to_item;

// The uri comes from the name, so metas of the same name under one source mean the same item. The
// three times differ from one another, so a mix-up of columns shows.
ItemMeta meta(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
  ItemMeta m;
  m.uri = "file:///r/" + name;
  m.title = name;
  m.kind = "txt";
  m.mime = "text/plain";
  m.size = 10;
  m.inode = 77;
  m.created_at = 1;
  m.modified_at = 2;
  m.accessed_at = 3;
  m.extra = std::move(extra);
  return m;
}

// Repeats one byte over the whole hash, so different arguments give different contents and to_hex
// gives text that fits an x'...' literal.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

class ItemsTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the store opens a file in dir, src
  // is a row in the store, and the store is gone before its directory is.
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  std::int64_t src =
      writer_value<std::int64_t>(store, "INSERT INTO source(kind, root) VALUES ('fs', '/r') RETURNING id");

  // With a name that is already stored this updates the row and returns its old id, which tests
  // use to import an item again.
  std::int64_t add(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    const std::vector<ItemMeta> m = {meta(name, std::move(extra))};
    return unwrap(store.upsert_items(src, m)).at(0);
  }
  Item get(std::int64_t id) {
    return unwrap(store.read([&](Connection& c) -> std::expected<Item, StoreError> {
      // ITEM_COLUMNS fixes the column order that row_to_item reads by position. The statement must
      // be stepped onto its row before the conversion.
      auto st = unwrap(c.prepare(
          fmt::format("SELECT {} FROM item WHERE id = ?1", tavo_core::store::sqlite::ITEM_COLUMNS)));
      ok(st.bind_all(id));
      EXPECT_TRUE(unwrap(st.step())) << "item " << id;
      return row_to_item(st);
    }));
  }
  std::int64_t count(const std::string& sql) { return writer_value<std::int64_t>(store, sql); }
  // The assignments are pasted in as SQL, so text values bring their own quotes. This passes by
  // the one-step rule of advance_level and can put an item straight at level 2.
  void set(std::int64_t id, const std::string& assignments) {
    writer_exec(store, fmt::format("UPDATE item SET {} WHERE id = {}", assignments, id));
  }
  // The extra columns and values follow the fixed ones directly, so both strings begin with a
  // comma and must name equally many entries, as ", not_before" goes with ", 100".
  void job(std::int64_t item, int level, const std::string& extra_cols = "",
           const std::string& extra_vals = "") {
    writer_exec(store, fmt::format("INSERT INTO index_queue(item_id, target_level, priority, enqueued_at{}) "
                                   "VALUES ({}, {}, 1, 0{})",
                                   extra_cols, item, level, extra_vals));
  }
  // A stored content with chunks and a vector per chunk in a registered model's tables.
  void content_with_vectors(const Hash& h) {
    // Two chunks, of which the first alone has the word "shared". Tests store the same texts under
    // two hashes, so the hash is what tells the contents apart.
    ok(store.put_content(h, "text/plain", {}, std::vector<ChunkText>{{"shared words", 2}, {"more", 1}}));
    // Tests call this helper twice, so the model row and the vectors use OR IGNORE. The vector
    // inserts select every chunk in the store, and the second call adds just those of the new
    // content.
    writer_exec(store,
                "INSERT OR IGNORE INTO model(id, dim, provider, added_at) VALUES ('m', 1, 'unspecified', 0)");
    ok(store.write([](Connection& c) { return tavo_core::store::sqlite::create_vector_tables(c, "m"); }));
    writer_exec(store, "INSERT OR IGNORE INTO vecf_m(chunk_id, v) SELECT id, x'0000803f' FROM chunk");
    writer_exec(store, "INSERT OR IGNORE INTO vecb_m(chunk_id, b) SELECT id, x'01' FROM chunk");
  }
  std::int64_t chunks_of(const Hash& h) {
    return count("SELECT count(*) FROM chunk WHERE content_hash = x'" + h.to_hex() + "'");
  }
  // Finds vectors through their chunks, so the result is 0 once the chunks are gone. The deletion
  // tests therefore also count vecb_m as a whole.
  std::int64_t vectors_of(const Hash& h) {
    return count(
        "SELECT count(*) FROM vecf_m WHERE chunk_id IN (SELECT id FROM chunk WHERE content_hash = x'" +
        h.to_hex() + "')");
  }
};

TEST_F(ItemsTest, UpsertWritesBatchesOf5000AndKeepsCommittedOnes) {
  // Without the file-name index triggers (a bulk load) the rows are cheap; batching is the same.
  ASSERT_TRUE(unwrap(store.begin_bulk_load()));
  std::vector<ItemMeta> metas;
  for (int i = 0; i < 10001; ++i) metas.push_back(meta("f" + std::to_string(i)));
  EXPECT_TRUE(unwrap(store.upsert_items(src, std::span<const ItemMeta>())).empty());
  const auto ids = unwrap(store.upsert_items(src, metas));  // batches of 5000, 5000 and 1
  ASSERT_EQ(ids.size(), 10001u);
  // Ids come back in the order of the metas. Indexes 5000 and 10000 are the first entries of the
  // second and third batch, where an offset error would show.
  EXPECT_EQ(get(ids[10000]).uri, "file:///r/f10000");
  EXPECT_EQ(get(ids[5000]).uri, "file:///r/f5000");
  EXPECT_EQ(get(ids[0]).uri, "file:///r/f0");

  // A meta whose extra cannot be written as JSON fails its batch only: the batch before it stays
  // committed, the rest of its own batch is rolled back.
  std::vector<ItemMeta> more;
  for (int i = 0; i < 5002; ++i) more.push_back(meta("g" + std::to_string(i)));
  // These bytes are not valid UTF-8, which nlohmann::json refuses to write. Index 5001 is the
  // second meta of the second batch, so the valid g5000 before it is rolled back too and the count
  // stays at 5000, not 5001.
  more[5001].extra = {{"bad", std::string("\xff\xfe")}};
  auto failed = store.upsert_items(src, more);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Json>());
  EXPECT_EQ(count("SELECT count(*) FROM item WHERE uri LIKE 'file:///r/g%'"), 5000);
}

// What an import describes (title, size, times, mime, inode, extra) is overwritten, while what
// indexing has reached (level, state, content hash, summary) stays.
TEST_F(ItemsTest, UpsertOfAnExistingRowKeepsItsProgress) {
  const std::int64_t id = add("a.txt");
  set(id, "index_level = 2, content_hash = x'" + hash_of(1).to_hex() + "', summary = 's'");
  ItemMeta changed = meta("a.txt", {{"k", 1}});
  changed.title = "Renamed.txt";
  changed.size = 99;
  // An empty optional must clear the stored value, not leave the old one in place.
  changed.inode.reset();
  changed.modified_at = 50;
  changed.mime.reset();
  // The same meta twice in one call gives the same id at both positions, so the result still lines
  // up with the input.
  const std::vector<ItemMeta> twice = {changed, changed};
  EXPECT_EQ(unwrap(store.upsert_items(src, twice)), (std::vector<std::int64_t>{id, id}));
  const Item item = get(id);
  EXPECT_EQ(item.title, "Renamed.txt");
  EXPECT_EQ(item.size, 99);
  EXPECT_EQ(item.inode, std::nullopt);
  EXPECT_EQ(item.mime, std::nullopt);
  EXPECT_EQ(item.modified_at, 50);
  EXPECT_EQ(item.extra, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ(item.index_level, 2);
  EXPECT_EQ(item.state, ItemState::Ok);
  EXPECT_EQ(item.content_hash, hash_of(1));
  EXPECT_EQ(item.summary, "s");

  // The file-name tables follow a changed title, and keep an unchanged one.
  auto title_hits = [&](const std::string& table, const std::string& query) {
    return count(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH '{1}'", table, query));
  };
  EXPECT_EQ(title_hits("item_title_fts", "renamed"), 1);
  EXPECT_EQ(title_hits("item_title_bi", "renamed"), 1);
  // The inner double quotes make this an FTS5 string, since a bare dot is a syntax error in a
  // query. No hit means the old title has left the index.
  EXPECT_EQ(title_hits("item_title_fts", "\"a.txt\""), 0);
  const std::vector<ItemMeta> again = {changed};
  EXPECT_EQ(unwrap(store.upsert_items(src, again)), (std::vector<std::int64_t>{id}));
  EXPECT_EQ(title_hits("item_title_fts", "renamed"), 1);
  EXPECT_EQ(title_hits("item_title_bi", "renamed"), 1);

  // Name-only metas start "unsupported"; an existing "ok" row stays "ok".
  const std::int64_t folder = add("dir", {{"name_only", true}});
  EXPECT_EQ(get(folder).state, ItemState::Unsupported);
  EXPECT_EQ(get(folder).index_level, 0);
  add("a.txt", {{"name_only", true}});
  EXPECT_EQ(get(id).state, ItemState::Ok);
  // Unsigned sizes and inodes keep their 64 bits.
  ItemMeta big = meta("big");
  // 2^63 does not fit a signed 64-bit column as a positive number. The bits are kept as a negative
  // one, and the cast back gives the original; likewise the all-ones inode is stored as -1.
  big.size = std::uint64_t{1} << 63;
  big.inode = ~std::uint64_t{0};
  const std::vector<ItemMeta> bigs = {big};
  const Item b = get(unwrap(store.upsert_items(src, bigs))[0]);
  EXPECT_EQ(static_cast<std::uint64_t>(b.size), std::uint64_t{1} << 63);
  EXPECT_EQ(static_cast<std::uint64_t>(*b.inode), ~std::uint64_t{0});
}

// The first-import path writes exactly the rows the upsert writes, ids included, in bulk-load
// mode and outside it; a meta whose row exists already keeps that row's progress.
TEST_F(ItemsTest, InsertNewItemsGivesTheRowsOfTheUpsert) {
  // The name_only values vary in type and truth, so both import paths must agree on which of them
  // make an item name-only. The two "dup" metas share a uri, so ten metas make nine rows.
  std::vector<ItemMeta> metas = {meta("plain.txt"),
                                 meta("dir", {{"name_only", true}}),
                                 meta("off", {{"name_only", false}}),
                                 meta("num", {{"name_only", 1}}),
                                 meta("text", {{"name_only", "yes"}}),
                                 meta("zero", {{"name_only", 0}}),
                                 meta("more", {{"name_only", true}, {"k", 2}}),
                                 meta("other", {{"k", "v"}}),
                                 meta("dup"),
                                 meta("dup", {{"k", 1}})};
  metas[0].mime.reset();
  metas[0].inode.reset();
  metas[1].size = std::uint64_t{1} << 63;
  metas[1].inode = ~std::uint64_t{0};
  // The two "dup" metas now differ in title as well as extra, so the stores can match only if both
  // paths let the same one win.
  metas[8].title = "Dup First";
  std::vector<ItemMeta> later(metas.begin(), metas.begin() + 3);
  later[0].size = 5;
  later[0].title = "Plain Again.txt";

  // Every column, the extra text as stored.
  auto rows = [](const SqliteStore& s) {
    // json_array turns a row into one text in which nulls and types stay visible. It does not
    // accept blobs, hence hex, which gives "" for a missing hash.
    return unwrap(s.read([&](Connection& c) {
      auto st = unwrap(c.prepare(
          "SELECT json_array(id, source_id, uri, title, kind, mime, size, inode, created_at, modified_at, "
          "accessed_at, hex(content_hash), index_level, state, summary, extra) FROM item ORDER BY id"));
      return st.collect<std::string>([](const auto& r) { return r.text(0); });
    }));
  };
  auto titles = [](const SqliteStore& s, const std::string& table, const std::string& q) {
    return writer_value<std::int64_t>(
        s, fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH '{1}'", table, q));
  };
  for (const bool bulk : {true, false}) {
    TempDir d;
    SqliteStore a = open_store(d / "a.db");
    SqliteStore b = open_store(d / "b.db");
    for (const SqliteStore* s : {&a, &b}) {
      // The first source of a fresh store gets id 1, the literal passed to the imports below.
      writer_exec(*s, "INSERT INTO source(kind, root) VALUES ('fs', '/r')");
      if (bulk) ASSERT_TRUE(unwrap(s->begin_bulk_load()));
    }
    unwrap(a.upsert_items(1, metas));
    EXPECT_EQ(unwrap(b.insert_new_items(1, metas)), metas.size() - 1);
    // Progress made on a stored row survives the second import of its meta.
    for (const SqliteStore* s : {&a, &b})
      writer_exec(*s, "UPDATE item SET index_level = 2, summary = 's' WHERE id = 1");
    unwrap(a.upsert_items(1, later));
    // The result counts new rows, so it is 0 here, yet the known rows still take the new metadata:
    // the first row is expected with size 5 and the title "Plain Again.txt".
    EXPECT_EQ(unwrap(b.insert_new_items(1, later)), 0u);
    if (bulk) {
      // Bulk loading runs without the file-name index triggers, so it is ended before the title
      // searches compare the two stores.
      ok(a.end_bulk_load());
      ok(b.end_bulk_load());
    }
    const auto want = rows(a);
    // Also guards the reads of want[0] and want[1] below.
    ASSERT_EQ(want.size(), metas.size() - 1);
    EXPECT_EQ(rows(b), want) << (bulk ? "bulk" : "normal");
    EXPECT_EQ(want[0],
              R"([1,1,"file:///r/plain.txt","Plain Again.txt","txt",null,5,null,1,2,3,"",2,"ok","s","{}"])");
    EXPECT_NE(want[1].find(R"("unsupported",null,"{\"name_only\":true}"])"), std::string::npos) << want[1];
    for (const std::string q : {"again", "dup", "zero"}) {
      EXPECT_EQ(titles(b, "item_title_fts", q), titles(a, "item_title_fts", q)) << q;
      EXPECT_EQ(titles(b, "item_title_bi", q), titles(a, "item_title_bi", q)) << q;
    }
  }
}

TEST_F(ItemsTest, LevelsMoveOneStepAndResetClearsTerminalStates) {
  const std::int64_t id = add("a.txt");
  // Arguments are the item, the expected level and the new level. A move other than one step up is
  // an error whatever the row holds; here the item is still at level 0.
  auto jump = store.advance_level(id, 1, 3);
  ASSERT_FALSE(jump);
  EXPECT_EQ(jump.error().message(), "index_level 只能逐级前进（1 → 3 不允许），回退请用 reset_level");
  EXPECT_FALSE(store.advance_level(id, 2, 2));
  EXPECT_TRUE(unwrap(store.advance_level(id, 0, 1)));
  // A valid step that finds the item at another level, or finds no item, changes nothing and
  // returns false instead of an error.
  EXPECT_FALSE(unwrap(store.advance_level(id, 0, 1)));
  EXPECT_FALSE(unwrap(store.advance_level(12345, 0, 1)));
  EXPECT_TRUE(unwrap(store.advance_level(id, 1, 2)));
  EXPECT_TRUE(unwrap(store.advance_level(id, 2, 3)));
  // 3 to 4 is a single step, so it passes the step rule and is refused by the database, hence a
  // Sqlite error. The stored level stays 3.
  auto beyond = store.advance_level(id, 3, 4);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().is<StoreError::Sqlite>());
  EXPECT_EQ(get(id).index_level, 3);

  struct Case {
    std::string state;
    ItemState after;
  };
  // Reset turns the listed states into ok, with offline as the exception that stays.
  const std::vector<Case> cases = {{"ok", ItemState::Ok},         {"offline", ItemState::Offline},
                                   {"too_large", ItemState::Ok},  {"extract_failed", ItemState::Ok},
                                   {"needs_ocr", ItemState::Ok},  {"unsupported", ItemState::Ok},
                                   {"restricted", ItemState::Ok}, {"cloud_only", ItemState::Ok}};
  for (const auto& c : cases) {
    set(id, "index_level = 2, state = '" + c.state + "', content_hash = x'" + hash_of(5).to_hex() + "'");
    ok(store.reset_level(id));
    const Item item = get(id);
    EXPECT_EQ(item.index_level, 0) << c.state;
    EXPECT_EQ(item.state, c.after) << c.state;
    // The hash outlives the reset, so the item still counts as a holder of its content.
    EXPECT_EQ(item.content_hash, hash_of(5)) << c.state;
  }
  ok(store.set_state(id, ItemState::NeedsOcr));
  EXPECT_EQ(get(id).state, ItemState::NeedsOcr);
  ok(store.set_content_hash(id, hash_of(6)));
  EXPECT_EQ(get(id).content_hash, hash_of(6));
}

TEST_F(ItemsTest, MergeExtraIsAJsonMergePatch) {
  const std::int64_t id = add("a.txt", {{"a", 1}, {"n", {{"x", 1}, {"y", 2}}}});
  ok(store.merge_extra(id, nlohmann::json::object()));
  EXPECT_EQ(get(id).extra, (nlohmann::json{{"a", 1}, {"n", {{"x", 1}, {"y", 2}}}}));
  // A null removes its key and nested objects merge key by key: "a" goes, x keeps 1, y changes
  // from 2 to 3 and z is added.
  ok(store.merge_extra(id, {{"a", nullptr}, {"n", {{"y", 3}, {"z", "新"}}}}));
  EXPECT_EQ(get(id).extra, (nlohmann::json{{"n", {{"x", 1}, {"y", 3}, {"z", "新"}}}}));
  // A plain merge patch that is not an object would replace the whole value; here it is refused,
  // so extra remains an object.
  auto not_object = store.merge_extra(id, nlohmann::json::array({1}));
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().is<StoreError::Json>());
}

TEST_F(ItemsTest, RenameRefusesATakenUriAndAMissingItem) {
  const std::int64_t a = add("a.txt");
  add("b.txt");
  ok(store.rename(a, "file:///r/c.txt", "c.txt"));
  EXPECT_EQ(get(a).uri, "file:///r/c.txt");
  EXPECT_EQ(get(a).title, "c.txt");
  // b.txt already has this uri, so the database refuses the change and the item keeps the uri of
  // its last successful rename.
  auto taken = store.rename(a, "file:///r/b.txt", "b.txt");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<StoreError::Sqlite>());
  EXPECT_EQ(get(a).uri, "file:///r/c.txt");
  auto missing = store.rename(999, "file:///r/x", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: item 999");
}

TEST_F(ItemsTest, DeletePurgesOnlyContentNoRemainingItemShares) {
  const Hash shared = hash_of(1), own = hash_of(2);
  content_with_vectors(shared);
  content_with_vectors(own);
  const std::int64_t a = add("a.txt"), b = add("b.txt"), c = add("c.txt"), d = add("d.txt");
  // Two holders for each content: a and b share one, c and d the other.
  for (auto [id, h] : {std::pair{a, shared}, {b, shared}, {c, own}, {d, own}})
    ok(store.set_content_hash(id, h));
  job(a, 1);

  // One copy of a shared content goes: content, chunks and vectors stay for the other copy.
  const std::vector<std::int64_t> first = {a};
  ok(store.delete_items(first));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM item WHERE id = {}", a)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue"), 0);
  EXPECT_EQ(chunks_of(shared), 2);
  EXPECT_EQ(vectors_of(shared), 2);

  // Both holders of a content in one call (and a repeated and an unknown id): purged once.
  const std::vector<std::int64_t> rest = {c, d, c, 4242};
  ok(store.delete_items(rest));
  EXPECT_EQ(chunks_of(own), 0);
  EXPECT_EQ(vectors_of(own), 0);
  // Two contents with two chunks each made four rows; the two that belong to the surviving content
  // remain.
  EXPECT_EQ(count("SELECT count(*) FROM vecb_m"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM content"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_block"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 2);
  // Both contents had the same text, so a second hit would come from index entries the purge left
  // behind. Item b is the one item left to find.
  EXPECT_EQ(unwrap(store.search_text("shared", 10)).size(), 1u);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM item WHERE id = {}", b)), 1);
}

// Removing a source deletes its items the way delete_items does: content only they held goes
// with its chunks and vectors, content an item of another source shares stays.
TEST_F(ItemsTest, RemoveSourcePurgesContentOnlyItsItemsHeld) {
  const Hash shared = hash_of(1), own = hash_of(2);
  content_with_vectors(shared);
  content_with_vectors(own);
  const std::int64_t other = unwrap(store.ensure_source("fs", "/other"));
  const std::int64_t kept = add("kept.txt");
  const std::vector<ItemMeta> metas = {meta("x.txt"), meta("y.txt")};
  const auto gone = unwrap(store.upsert_items(other, metas));
  // One content is held from both sources, the other from the removed source alone.
  ok(store.set_content_hash(kept, shared));
  ok(store.set_content_hash(gone[0], shared));
  ok(store.set_content_hash(gone[1], own));
  // Loads the index for "m" before the removal, as otherwise its absence at the end would prove
  // nothing.
  ok(store.ensure_bits_loaded("m"));

  ok(store.remove_source(other));
  EXPECT_EQ(count("SELECT count(*) FROM item"), 1);
  EXPECT_EQ(chunks_of(own), 0);
  EXPECT_EQ(vectors_of(own), 0);
  EXPECT_EQ(count("SELECT count(*) FROM content"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM vecb_m"), 2);
  EXPECT_EQ(chunks_of(shared), 2);
  EXPECT_EQ(vectors_of(shared), 2);
  // The loaded index held the purged chunks: it is dropped, to be rebuilt when next needed.
  EXPECT_FALSE(
      store.with_bit_indexes([](tavo_core::store::sqlite::BitIndexMap& m) { return m.contains("m"); }));
}

TEST_F(ItemsTest, RestrictClearsHashAndJobsAndPurgesUnsharedContent) {
  const Hash shared = hash_of(1), own = hash_of(2);
  content_with_vectors(shared);
  content_with_vectors(own);
  const std::int64_t a = add("a.txt"), b = add("b.txt"), c = add("c.txt");
  for (auto [id, h] : {std::pair{a, shared}, {b, shared}, {c, own}}) ok(store.set_content_hash(id, h));
  set(a, "index_level = 2");
  job(a, 1);
  job(a, 2);
  job(c, 2);

  const std::vector<std::int64_t> ids = {a, c};
  ok(store.restrict(ids));
  for (std::int64_t id : ids) {
    const Item item = get(id);
    EXPECT_EQ(item.state, ItemState::Restricted);
    EXPECT_EQ(item.index_level, 0);
    EXPECT_EQ(item.content_hash, std::nullopt);
  }
  EXPECT_EQ(count("SELECT count(*) FROM index_queue"), 0);
  EXPECT_EQ(chunks_of(shared), 2);  // b still holds it
  EXPECT_EQ(vectors_of(shared), 2);
  EXPECT_EQ(chunks_of(own), 0);
  EXPECT_EQ(vectors_of(own), 0);

  ok(store.unrestrict(ids));
  // The item comes back at level 0 and without its former hash, so indexing has to start over.
  EXPECT_EQ(get(a).state, ItemState::Ok);
  EXPECT_EQ(get(a).index_level, 0);
  set(b, "state = 'too_large'");
  // An item that is not restricted is left as it is, so unrestrict does not clear a state with
  // another cause.
  const std::vector<std::int64_t> only_b = {b};
  ok(store.unrestrict(only_b));
  EXPECT_EQ(get(b).state, ItemState::TooLarge);
}

// The map of loaded indexes is emptied as a whole, even when the call changes no row. Each half
// puts in an entry first, so that the emptying can be seen.
TEST_F(ItemsTest, DeleteEmptiesTheBitIndexesEvenForUnknownIds) {
  store.with_bit_indexes([](tavo_core::store::sqlite::BitIndexMap& m) {
    m.emplace("m", tavo_core::store::bitindex::BitIndex(1));
  });
  const std::vector<std::int64_t> none = {777};
  ok(store.delete_items(none));
  EXPECT_TRUE(store.with_bit_indexes([](tavo_core::store::sqlite::BitIndexMap& m) { return m.empty(); }));
  store.with_bit_indexes([](tavo_core::store::sqlite::BitIndexMap& m) {
    m.emplace("m", tavo_core::store::bitindex::BitIndex(1));
  });
  // An empty list has no item to restrict and still empties the map.
  ok(store.restrict(std::span<const std::int64_t>()));
  EXPECT_TRUE(store.with_bit_indexes([](tavo_core::store::sqlite::BitIndexMap& m) { return m.empty(); }));
}

TEST_F(ItemsTest, SkipL2AndRequeueExtractFailed) {
  const std::int64_t at0 = add("a.txt"), at1 = add("b.txt");
  set(at1, "index_level = 1");
  job(at0, 2);
  job(at1, 2);
  job(at1, 1);
  const std::vector<std::int64_t> ids = {at0, at1};
  // The item at level 1 moves to 2, the one at level 0 stays, and both lose their level-2 jobs. Of
  // three jobs one remains.
  ok(store.skip_l2(ids));
  EXPECT_EQ(get(at0).index_level, 0);
  EXPECT_EQ(get(at1).index_level, 2);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue"), 1);  // the level-1 job stays

  const std::int64_t other =
      writer_value<std::int64_t>(store, "INSERT INTO source(kind, root) VALUES ('fs', '/o') RETURNING id");
  // Four situations: f1 failed and has a failed job, f2 failed without a job, "ok" has a delayed
  // job but did not fail, and the foreign item failed under another source.
  const std::int64_t f1 = add("f1"), f2 = add("f2"), okay = add("ok");
  const std::int64_t foreign = unwrap(store.upsert_items(other, std::vector<ItemMeta>{meta("x")}))[0];
  for (auto id : {f1, f2, foreign}) set(id, "state = 'extract_failed', index_level = 1");
  job(f1, 1, ", state, not_before", ", 'failed', 100");
  job(okay, 1, ", not_before", ", 100");
  job(foreign, 1, ", not_before", ", 100");
  // Counts items, not jobs: f1 and f2 are reset, though f2 had nothing in the queue.
  EXPECT_EQ(unwrap(store.requeue_extract_failed(src)), 2u);
  EXPECT_EQ(get(f1).state, ItemState::Ok);
  EXPECT_EQ(get(f2).index_level, 0);
  EXPECT_EQ(get(foreign).state, ItemState::ExtractFailed);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM index_queue WHERE item_id = {}", f1)), 0);
  // The source's other delayed job stays queued but loses its wait, although its item never
  // failed.
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM index_queue WHERE item_id = {} AND not_before IS NULL", okay)),
      1);
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM index_queue WHERE item_id = {} AND not_before = 100", foreign)),
      1);
  // The first call left no failed item in this source, so repeating it does nothing.
  EXPECT_EQ(unwrap(store.requeue_extract_failed(src)), 0u);
}

TEST(ItemRow, ReadsEveryColumnAndRefusesBadWords) {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");
  // The arguments are SQL literals placed at columns 11, 12, 13 and 15, counted from 0. The errors
  // checked below name these positions, so the list must keep the order that row_to_item reads.
  auto read_row = [&](const std::string& hash, const std::string& level, const std::string& state,
                      const std::string& extra) {
    return store.read([&](Connection& c) -> std::expected<Item, StoreError> {
      auto st = unwrap(c.prepare("SELECT 7, 3, 'file:///x', 'x', 'txt', NULL, 5, 9, NULL, 11, 12, " + hash +
                                 ", " + level + ", " + state + ", NULL, " + extra));
      EXPECT_TRUE(unwrap(st.step()));
      return row_to_item(st);
    });
  };
  auto item = unwrap(read_row("x'00112233445566778899aabbccddeeff'", "1", "'needs_ocr'", "'{\"k\":[1]}'"));
  EXPECT_EQ(item.id, 7);
  EXPECT_EQ(item.content_hash, std::nullopt);  // 16 bytes is no hash
  EXPECT_EQ(item.inode, 9);
  EXPECT_EQ(item.created_at, std::nullopt);
  EXPECT_EQ(item.accessed_at, 12);
  EXPECT_EQ(item.state, ItemState::NeedsOcr);
  EXPECT_EQ(item.extra, (nlohmann::json{{"k", {1}}}));
  EXPECT_EQ(unwrap(read_row("x'" + hash_of(3).to_hex() + "'", "0", "'ok'", "'{}'")).content_hash, hash_of(3));
  // An empty blob reads as no hash, the same as a blob of the wrong length, and is no error.
  EXPECT_EQ(unwrap(read_row("x''", "0", "'ok'", "'{}'")).content_hash, std::nullopt);

  auto bad_state = read_row("NULL", "0", "'gone'", "'{}'");
  ASSERT_FALSE(bad_state);
  EXPECT_NE(bad_state.error().message().find("index: 13"), std::string::npos) << bad_state.error().message();
  EXPECT_NE(bad_state.error().message().find("未知的 item.state：gone"), std::string::npos);
  auto bad_extra = read_row("NULL", "0", "'ok'", "'{not json'");
  ASSERT_FALSE(bad_extra);
  EXPECT_NE(bad_extra.error().message().find("index: 15"), std::string::npos) << bad_extra.error().message();
  // 256 is the first value past eight bits; it must be refused, not wrapped round to level 0.
  auto bad_level = read_row("NULL", "256", "'ok'", "'{}'");
  ASSERT_FALSE(bad_level);
  EXPECT_NE(bad_level.error().message().find("index 12"), std::string::npos) << bad_level.error().message();
  // Text in the hash column is an error, whereas a blob of the wrong length merely reads as no
  // hash.
  auto bad_type = read_row("'text hash'", "0", "'ok'", "'{}'");
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(bad_type.error().is<StoreError::Sqlite>());
}

TEST(ItemRow, StuckStates) {
  using tavo_core::store::sqlite::is_stuck;
  for (auto w : {"offline", "too_large", "extract_failed", "unsupported", "restricted", "cloud_only"})
    EXPECT_TRUE(is_stuck(w)) << w;
  // needs_ocr does not count as stuck, although reset_level clears it. Unknown or empty words
  // simply give false, where row_to_item refuses an unknown state.
  for (auto w : {"ok", "needs_ocr", "gone", ""}) EXPECT_FALSE(is_stuck(w)) << w;
}

}  // namespace
