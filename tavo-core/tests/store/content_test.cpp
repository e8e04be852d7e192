/*
 * Tests how SqliteStore keeps extracted contents, addressed by hash: chunk texts packed into
 * compressed blocks, one chunk row and one full-text row per chunk, plus sections, page counts and
 * vector rows. Most tests store through put_content or store_level1, read back through the store's
 * API, and then look at the tables with raw SQL, so that both the answers and the stored layout
 * are pinned. Several change rows directly to imitate older, damaged or oversized data, and expect
 * an error value or a defined fallback. Others put several threads on one database file to check
 * that a content is stored once and that a failed batch is split into its parts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "item_rows_support.hpp"
#include "src/store/sqlite/chunk_block.hpp"
#include "src/store/sqlite/vector_tables.hpp"
#include "store_test_support.hpp"
#include "tavo_core/store/chunk_store.hpp"
#include "tavo_platform/expected.hpp"

namespace {

using namespace store_test;
using tavo_core::model::Chunk;
using tavo_core::model::ChunkText;
using tavo_core::model::Hash;
using tavo_core::model::Section;
using tavo_core::store::Level1Result;
using tavo_core::store::SeqRange;
using tavo_core::store::sqlite::Blob;

// Breaks the build, before any test runs, if SqliteStore stops meeting the ChunkStore
// requirements.
static_assert(tavo_core::store::ChunkStore<SqliteStore>);

// Fills the whole hash with one byte, so its hex form is the same two digits 32 times. Tests that
// build SQL literals by hand rely on this: hash_of(9) is "09" repeated.
Hash hash_of(std::uint8_t b) {
  Hash h;
  h.bytes.fill(b);
  return h;
}

// Makes texts that carry their own position: numbered(3) gives "chunk 0", "chunk 1", "chunk 2",
// each with token count 3. A chunk read from the wrong slot therefore shows in its text. A
// different stem tells two writers of the same hash apart.
std::vector<ChunkText> numbered(std::size_t n, const std::string& stem = "chunk") {
  std::vector<ChunkText> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({stem + " " + std::to_string(i), 3});
  return out;
}

// Gives each test a database of its own in a fresh directory. The order of the members matters:
// store is declared after dir, so it is destroyed first and the file is closed before its
// directory goes.
class ContentTest : public ::testing::Test {
 protected:
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");

  void put(const Hash& h, const std::vector<ChunkText>& chunks, std::vector<Section> sections = {}) {
    ok(store.put_content(h, "text/plain", sections, chunks));
  }
  // Reads the block layout straight from the table as (first_seq, n) pairs in order of first_seq,
  // so a test sees how chunks were cut and not only that they read back.
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks_of(const Hash& h) {
    return unwrap(store.read(
        [&](Connection& c) -> std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, StoreError> {
          auto st = unwrap(
              c.prepare("SELECT first_seq, n FROM chunk_block WHERE content_hash = ?1 ORDER BY first_seq"));
          ok(st.bind_all(Blob{h.bytes}));
          std::vector<std::pair<std::int64_t, std::int64_t>> out;
          while (unwrap(st.step())) out.emplace_back(st.int64(0), st.int64(1));
          return out;
        }));
  }
  // Runs a query giving one integer. It is mostly a row count, but one test also uses it to fetch
  // a chunk id.
  std::int64_t count(const std::string& sql) { return writer_value<std::int64_t>(store, sql); }
  // Replaces the stored bytes of the block starting at first_seq.
  void damage_block(const Hash& h, std::int64_t first_seq, std::string_view bytes) {
    ok(store.write([&](Connection& c) -> std::expected<void, StoreError> {
      auto st =
          unwrap(c.prepare("UPDATE chunk_block SET data = ?3 WHERE content_hash = ?1 AND first_seq = ?2"));
      ok(st.bind_all(Blob{h.bytes}, first_seq,
                     Blob{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())}));
      // Exactly one row has to change. A first_seq at which no block starts would change none, and
      // the test would go on to check an undamaged store.
      EXPECT_EQ(unwrap(st.run()), 1);
      return {};
    }));
  }
  std::vector<std::uint32_t> seqs(const std::vector<Chunk>& chunks) {
    std::vector<std::uint32_t> out;
    for (auto& c : chunks) out.push_back(c.seq);
    return out;
  }
};

// Covers the sizes around the block limit: nothing, one chunk, exactly one full block, one chunk
// more, and several blocks with a short last one.
TEST_F(ContentTest, ChunksAreCutIntoBlocksOf64) {
  struct Case {
    std::uint8_t hash;
    std::size_t n;
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  };
  // Each block starts at a multiple of 64 and n counts what it holds, so 130 chunks give 64 + 64 +
  // 2, starting at 0, 64 and 128. No chunks means no block row at all.
  const std::vector<Case> cases = {{1, 0, {}},
                                   {2, 1, {{0, 1}}},
                                   {3, 64, {{0, 64}}},
                                   {4, 65, {{0, 64}, {64, 1}}},
                                   {5, 130, {{0, 64}, {64, 64}, {128, 2}}}};
  for (const auto& c : cases) {
    put(hash_of(c.hash), numbered(c.n));
    EXPECT_EQ(blocks_of(hash_of(c.hash)), c.blocks) << c.n << " chunks";
  }
  // 0 + 1 + 64 + 65 + 130 = 260 chunks over the five contents.
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), 260);
  // The text lives in the block alone: the chunk row keeps an empty string and packed = 1 says
  // where to look.
  EXPECT_EQ(count("SELECT count(*) FROM chunk WHERE text = '' AND packed = 1"), 260);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 260);
  // Equal totals would not show that the rows belong together; the join does, as a full-text row
  // must carry its chunk's id as rowid.
  EXPECT_EQ(count("SELECT count(*) FROM chunk c JOIN chunk_fts f ON f.rowid = c.id"), 260);
  // A content without chunks is still a known content: its sections are an empty list, stored as
  // '[]', where an unknown hash gives a "not found" error.
  EXPECT_EQ(unwrap(store.sections_for(hash_of(1))), std::vector<Section>{});
  EXPECT_EQ(
      count("SELECT count(*) FROM content WHERE hash = x'" + hash_of(1).to_hex() + "' AND sections = '[]'"),
      1);

  // Every chunk reads back in order, across block boundaries.
  auto all = unwrap(store.chunks_for(hash_of(5)));
  ASSERT_EQ(all.size(), 130u);
  for (std::uint32_t i = 0; i < 130; ++i) {
    EXPECT_EQ(all[i].seq, i);
    EXPECT_EQ(all[i].text, "chunk " + std::to_string(i));
    EXPECT_EQ(all[i].token_count, 3u);
  }
  // Seq 129 is the second entry of the block starting at 128, so this single-chunk read has to
  // find both the right block and the right place in it.
  EXPECT_EQ(unwrap(store.chunk_text(all[129].id)), "chunk 129");
  EXPECT_EQ(unwrap(store.chunk_seq(all[129].id)), 129u);
}

// Pins the stored format byte by byte. Each chunk is a 4-byte little-endian length followed by its
// text, so "ab" and "" give 4 + 2 + 4 + 0 = 10 bytes. Changing the format would make blocks
// already on disk unreadable.
TEST_F(ContentTest, BlockBytesAreOneStandardZstdFrameOfTheDocumentedPayload) {
  put(hash_of(9), {{"ab", 1}, {"", 0}});
  const auto data = unwrap(store.read([&](Connection& c) {
    return c.query_value<std::vector<std::uint8_t>>("SELECT data FROM chunk_block");
  }));
  // More room than the 10 expected bytes, so a somewhat longer payload reaches the comparison
  // instead of ending as a decompression error.
  std::string plain(64, '\0');
  const size_t n = ZSTD_decompress(plain.data(), plain.size(), data.data(), data.size());
  ASSERT_FALSE(ZSTD_isError(n));
  plain.resize(n);
  // The literal is split because a hex escape takes in every hex digit after it: "\x00ab" would be
  // one escape, not a zero byte and two letters. The explicit length 10 is needed as the string
  // contains zero bytes.
  EXPECT_EQ(plain, std::string("\x02\x00\x00\x00"
                               "ab"
                               "\x00\x00\x00\x00",
                               10));
}

TEST_F(ContentTest, RangeReadsDecodeOnlyTheBlocksTheyNeed) {
  const Hash h = hash_of(7);
  put(h, numbered(130));
  // Blocks 0 and 128 are unreadable: a read of seqs 70..75 must not touch them.
  damage_block(h, 0, "garbage");
  damage_block(h, 128, "more garbage");
  auto some = unwrap(store.chunks_for(h, SeqRange{70, 75}));
  // The end of a SeqRange is exclusive: 70 to 75 gives five chunks, 70 to 74, all from the block
  // starting at 64.
  EXPECT_EQ(seqs(some), (std::vector<std::uint32_t>{70, 71, 72, 73, 74}));
  EXPECT_EQ(some.front().text, "chunk 70");
  // Exactly the middle block. Seq 128 is excluded, so the damaged block that begins there must
  // stay unread.
  EXPECT_EQ(unwrap(store.chunks_for(h, SeqRange{64, 128})).size(), 64u);
  // An empty range and an unknown hash both give an empty list, not an error.
  EXPECT_TRUE(unwrap(store.chunks_for(h, SeqRange{75, 75})).empty());
  EXPECT_TRUE(unwrap(store.chunks_for(hash_of(99))).empty());

  // The damaged blocks are the store's I/O error, not a crash and not empty text.
  auto whole = store.chunks_for(h);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().is<StoreError::Io>()) << whole.error().message();
  // Listing ids needs no text, so it succeeds although the first block is unreadable. The smallest
  // id is picked because nothing here relies on the order of the list.
  auto first = unwrap(store.chunk_ids_from(h, 0));
  std::int64_t id0 = *std::min_element(first.begin(), first.end());
  auto t = store.chunk_text(id0);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is<StoreError::Io>());
  // A frame whose header declares 1 TiB is refused before anything is allocated: magic, a
  // single-segment descriptor with an 8-byte content size, then one raw block of one byte.
  const std::string bomb(
      "\x28\xB5\x2F\xFD\xE0"
      "\x00\x00\x00\x00\x00\x01\x00\x00"
      "\x09\x00\x00"
      "x",
      17);
  // Checks the crafted header itself: in the little-endian size field only byte 5 is set, to 1,
  // which is 256^5 = 2^40. Were the header malformed, the refusal below could come from that and
  // prove nothing about the declared size.
  ASSERT_EQ(ZSTD_getFrameContentSize(bomb.data(), bomb.size()), 1ull << 40);
  // Seq 70 lies in the block starting at 64, which was intact until now and read correctly above.
  damage_block(h, 64, bomb);
  auto refused = store.chunks_for(h, SeqRange{70, 71});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::Io>());
}

// Chunk rows whose block is gone are treated differently by the two readers: chunks_for still
// lists them, with empty text, while chunk_text reports "not found".
TEST_F(ContentTest, MissingBlockEntries) {
  const Hash h = hash_of(3);
  put(h, numbered(3));
  writer_exec(store, "DELETE FROM chunk_block");
  auto chunks = unwrap(store.chunks_for(h));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].text, "");
  auto t = store.chunk_text(chunks[1].id);
  ASSERT_FALSE(t);
  // This message names the chunk's compressed block, which tells a lost block from a chunk id that
  // does not exist, as in the next check.
  EXPECT_EQ(t.error().message(), fmt::format("not found: chunk {} 的压缩块", chunks[1].id));
  auto absent = store.chunk_text(424242);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "not found: chunk 424242");
  auto no_seq = store.chunk_seq(424242);
  ASSERT_FALSE(no_seq);
  EXPECT_EQ(no_seq.error().message(), "not found: chunk 424242");
}

// Legacy rows hold their text in the chunk row and have no block. They must be readable as they
// are, and packing must move the text into blocks without changing ids, positions or search
// results.
TEST_F(ContentTest, LegacyRowsReadWithoutBlocksAndArePackedOnce) {
  // With nothing to pack the result is 0 and no vacuum is asked for, so a store without legacy
  // rows is left alone.
  EXPECT_EQ(unwrap(store.pack_legacy_chunks(200)), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'vacuum_due'"), 0);

  const Hash h = hash_of(4);
  const std::string hx = "x'" + h.to_hex() + "'";
  writer_exec(store, "INSERT INTO content(hash, mime, extracted_at) VALUES (" + hx + ", 'text/plain', 1)");
  // The gap at seq 2 is deliberate: a block finds its entries by position, so packing has to cope
  // with a seq that has no row.
  const std::vector<std::pair<int, std::string>> rows = {{0, "alpha 合同"}, {1, "beta"}, {3, "delta"}};
  for (const auto& [seq, text] : rows) {
    writer_exec(store, fmt::format("INSERT INTO chunk(id, content_hash, seq, text, token_count) "
                                   "VALUES ({}, {}, {}, '{}', 2)",
                                   100 + seq, hx, seq, text));
    // Indexed by hand in the form the store itself uses, with rowid equal to the chunk id (100 +
    // seq), so that searching works before and after packing.
    writer_exec(store, fmt::format("INSERT INTO chunk_fts(rowid, text) VALUES ({}, tavo_cjk_bigrams('{}'))",
                                   100 + seq, text));
  }
  auto legacy = unwrap(store.chunks_for(h));
  EXPECT_EQ(seqs(legacy), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(legacy[2].text, "delta");
  EXPECT_EQ(unwrap(store.chunk_text(101)), "beta");

  // Three rows were packed and the result is 1, so the return value does not count chunks.
  EXPECT_EQ(unwrap(store.pack_legacy_chunks(200)), 1u);
  // n covers positions and not rows: the last seq is 3, so the block has 4 entries for 3 chunks.
  EXPECT_EQ(blocks_of(h), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}}));
  EXPECT_EQ(count("SELECT count(*) FROM chunk WHERE packed = 1 AND text = ''"), 3);
  // Emptying the text columns frees space inside the file, which SQLite gives back only on a
  // vacuum; the flag records that one is due.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'vacuum_due' AND value = '1'"), 1);
  // Seq 2 has no row: its slot is an empty entry, so seq 3 keeps its position in the block.
  EXPECT_EQ(unwrap(store.chunk_text(103)), "delta");
  EXPECT_EQ(unwrap(store.chunks_for(h))[0].text, "alpha 合同");
  EXPECT_EQ(unwrap(store.search_text("合同", 10)).size(), 1u);
  // A second run finds nothing, since the rows now have packed = 1.
  EXPECT_EQ(unwrap(store.pack_legacy_chunks(200)), 0u);
}

// The hash identifies the content, so the first store wins and a later one succeeds without
// writing.
TEST_F(ContentTest, StoringAKnownHashChangesNothing) {
  const Hash h = hash_of(1);
  put(h, numbered(2, "first"), {{"Intro", 1, 0, 2}});
  const auto before = unwrap(store.chunks_for(h));
  // MIME type, sections, number of chunks and texts all differ from the first call, so whichever
  // of them were overwritten would show in a check below.
  ok(store.put_content(h, "application/pdf", std::vector<Section>{}, numbered(5, "second")));
  EXPECT_EQ(unwrap(store.chunks_for(h)).size(), before.size());
  EXPECT_EQ(unwrap(store.chunks_for(h))[0].text, "first 0");
  EXPECT_EQ(unwrap(store.sections_for(h)), (std::vector<Section>{{"Intro", 1, 0, 2}}));
  EXPECT_EQ(count("SELECT count(*) FROM content WHERE mime = 'text/plain'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 2);
}

TEST_F(ContentTest, TwoWritersStoringTheSameNewHashStoreItOnce) {
  // Two store objects on one file (like two processes) and two threads on one of them race to
  // store the same contents; every content must end up with exactly one set of chunks.
  SqliteStore other = open_store(dir / "tavo.db");
  constexpr int kHashes = 20;
  // 70 chunks make two blocks (64 + 6), so a content half written by one writer and half by
  // another could show in the blocks too; hence the kHashes * 2 block rows expected below.
  auto writer = [&](const SqliteStore& s, const std::string& stem) {
    for (int i = 0; i < kHashes; ++i)
      ok(s.put_content(hash_of(static_cast<std::uint8_t>(i)), "text/plain", {}, numbered(70, stem)));
  };
  // std::thread copies its arguments, so the stores are passed with std::cref to make the threads
  // work on the same objects.
  std::thread a(writer, std::cref(store), "a");
  std::thread b(writer, std::cref(other), "b");
  std::thread c(writer, std::cref(store), "c");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(count("SELECT count(*) FROM content"), kHashes);
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), kHashes * 70);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_block"), kHashes * 2);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), kHashes * 70);
  for (int i = 0; i < kHashes; ++i) {
    auto chunks = unwrap(store.chunks_for(hash_of(static_cast<std::uint8_t>(i))));
    ASSERT_EQ(chunks.size(), 70u);
    // The first letter tells which stem won this hash. Every other chunk must carry the same one,
    // or texts of two writers were mixed.
    const std::string stem = chunks[0].text.substr(0, 1);
    for (auto& ch : chunks) EXPECT_EQ(ch.text, stem + " " + std::to_string(ch.seq));
  }
}

// One result that cannot be stored makes a whole batch fail; the others must then still be stored,
// each on its own, and only the bad one reports an error. Most of the test is spent forcing the
// calls into one batch, which a plain race would not do reliably.
TEST_F(ContentTest, Level1ResultsOfAFailedBatchAreWrittenOneByOne) {
  const std::int64_t source = add_source(store);
  add_numbered_items(store, source, 5);  // item ids 1 … 5, level 0
  ok(store.enqueue_many(std::vector<std::tuple<std::int64_t, std::uint8_t, double>>{
      {1, 1, 0.0}, {2, 1, 0.0}, {3, 1, 0.0}, {4, 1, 0.0}}));
  std::map<std::int64_t, std::int64_t> job;  // item → its claimed level-1 job
  // Keyed by item, so the test does not depend on the order in which claim returns the jobs.
  for (const auto& e : unwrap(store.claim(1, 4))) job[e.item_id] = e.id;
  ok(store.enqueue(5, 1, 0.0));  // claimed in the batch below, with the results

  const Hash h = hash_of(9);
  auto result = [&](std::int64_t item, std::optional<Level1Result::NewContent> content) {
    Level1Result r;
    r.job_id = job.at(item);
    r.item_id = item;
    r.hash = h;
    r.content = std::move(content);
    return r;
  };
  // 1 stores the content; 2 extracted the same bytes at the same time; 3 cannot be stored (a block
  // beyond the payload limit); 4 links the known content and wants level 2.
  std::vector<Level1Result> results{
      result(1, Level1Result::NewContent{"text/plain", {}, numbered(3, "first"), 7}),
      result(2, Level1Result::NewContent{"text/plain", {}, numbered(5, "second"), std::nullopt}),
      result(3, Level1Result::NewContent{"text/plain", {}, {{std::string(16u << 20, 'x'), 1}}, std::nullopt}),
      result(4, std::nullopt)};
  // Item 3 needs a hash of its own. With h it could be linked to the content item 1 stores, and
  // its oversized text would never be written.
  results[2].hash = hash_of(10);
  results[3].l2_priority = 0.5;

  // The writer is held while 1 becomes the leader of a batch and 2, 3, 4 and a claim queue behind
  // it, so they are written as one batch, which 3 makes fail.
  std::mutex mu;
  // mu guards the two counters and the two flags; every change to them is followed by a notify on
  // cv, which until() waits on.
  std::condition_variable cv;
  int busy = 0, waiting = 0;
  bool holding = false, release = false;
  // Runs on the threads that call the store, and so counts under the lock. The counts let the test
  // wait for a state of the batch instead of sleeping.
  store.set_test_hook([&](SqliteStore::TestPoint p) {
    std::lock_guard lock(mu);
    busy += p == SqliteStore::TestPoint::WriterBusy;
    waiting += p == SqliteStore::TestPoint::GroupWaiting;
    cv.notify_all();
  });
  auto until = [&](auto done) {
    std::unique_lock lock(mu);
    cv.wait(lock, done);
  };
  std::thread holder([&] {
    ok(store.write([&](Connection&) -> std::expected<void, StoreError> {
      {
        // The lock must end with this inner block: until() takes mu again, and a std::mutex locked
        // twice by one thread would hang.
        std::lock_guard lock(mu);
        holding = true;
      }
      cv.notify_all();
      until([&] { return release; });
      return {};
    }));
  });
  // No worker may start before the holder has the writer, or it could write at once and no batch
  // would form.
  until([&] { return holding; });
  // Sized before the threads start: each writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::expected<void, StoreError>> outcomes(results.size());
  std::vector<std::thread> workers;
  workers.emplace_back([&] { outcomes[0] = store.store_level1(results[0]); });
  // Only when the first result has found the writer busy are the others started, so that it is the
  // leader and they join behind it.
  until([&] { return busy == 1; });
  for (std::size_t i = 1; i < results.size(); ++i) {
    // i is captured by value because the loop goes on while the thread runs.
    workers.emplace_back([&, i] { outcomes[i] = store.store_level1(results[i]); });
  }
  std::expected<std::vector<tavo_core::model::QueueEntry>, StoreError> claimed;
  workers.emplace_back([&] { claimed = store.claim(1, 2); });
  // Three results and the claim make four waiting calls. Releasing the writer earlier could leave
  // some of them out of the batch.
  until([&] { return waiting == 4; });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  for (auto& w : workers) w.join();
  // The hook refers to locals of this test, while the store belongs to the fixture and outlives
  // them.
  store.set_test_hook({});

  EXPECT_TRUE(outcomes[0] && outcomes[1] && outcomes[3]);
  // The claim, made again on its own, got the one due job once.
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().item_id, 5);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE item_id = 5 AND state = 'running'"), 1);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_NE(outcomes[2].error().as<StoreError::Io>(), nullptr);
  // The content once, with the first result's chunks and pages, each chunk in the full-text index.
  EXPECT_EQ(count("SELECT count(*) FROM content"), 1);
  EXPECT_EQ(unwrap(store.chunks_for(h))[0].text, "first 0");
  // 7 comes from the first result; the second had no page count and must not clear it.
  EXPECT_EQ(unwrap(store.content_pages(h)), 7u);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 3);
  EXPECT_EQ(unwrap(store.search_text("first", 10)).size(), 3u);
  // Items 1, 2 and 4 are linked and moved on, their jobs done; 4 has its level-2 job.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "09";
  EXPECT_EQ(count("SELECT count(*) FROM item WHERE id IN (1, 2, 4) AND content_hash = x'" + hex + "'"), 3);
  // Items 1 and 2 asked for no level-2 work and go straight to level 2. Item 4 stays at level 1,
  // with a queued job at the priority it gave.
  EXPECT_EQ(count("SELECT count(*) FROM item WHERE id IN (1, 2) AND index_level = 2"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM item WHERE id = 4 AND index_level = 1"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM index_queue WHERE item_id = 4 AND target_level = 2 AND priority = 0.5"), 1);
  // Nothing of 3 is written: no content, the item untouched, its job still running.
  EXPECT_EQ(count("SELECT count(*) FROM item WHERE id = 3 AND content_hash IS NULL AND index_level = 0"), 1);
  // Finished jobs leave the queue, so apart from item 5's the one level-1 entry left is that of
  // item 3.
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE target_level = 1 AND item_id != 5"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE item_id = 3 AND state = 'running'"), 1);
}

TEST_F(ContentTest, Level1FullTextRowsEqualTheOnesSqlMakes) {
  // The stores make the full-text form before they take the writer, put_content as well as
  // store_level1. Both must index the same terms at the same places as tavo_cjk_bigrams, which
  // builds the index inside SQL, invalid UTF-8 included.
  const std::vector<ChunkText> chunks{{"合同条款 Report\xff 第3版 naïve", 5}, {"\xe5\x90 partial 合", 2}};
  put(hash_of(1), chunks);
  const std::int64_t source = add_source(store);
  add_numbered_items(store, source, 1);
  ok(store.enqueue_many(std::vector<std::tuple<std::int64_t, std::uint8_t, double>>{{1, 1, 0.0}}));
  Level1Result r;
  r.job_id = unwrap(store.claim(1, 1)).at(0).id;
  r.item_id = 1;
  r.hash = hash_of(2);
  r.content = Level1Result::NewContent{"text/plain", {}, chunks, std::nullopt};
  ok(store.store_level1(r));
  // SQL's own rows for the same texts, at row ids no chunk has.
  ok(store.write([&](Connection& c) -> std::expected<void, StoreError> {
    for (std::size_t seq = 0; seq < chunks.size(); ++seq) {
      TAVO_TRY(c.execute("INSERT INTO chunk_fts(rowid, text) VALUES (?1, tavo_cjk_bigrams(?2))",
                         -1 - static_cast<std::int64_t>(seq), std::string_view(chunks[seq].text)));
    }
    return {};
  }));

  // The instance form of fts5vocab has one row per occurrence of a term, with its document and
  // offset. A temp table exists only on the connection that made it, so the lookups below go
  // through the writer as well.
  writer_exec(store, "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, chunk_fts, instance)");
  // One full-text row's terms with their offsets.
  auto terms_of = [&](const std::string& doc) {
    // Flattens one document into a string of term@offset pairs in a fixed order, so a single
    // comparison covers both the terms and their places.
    return writer_value<std::string>(
        store,
        fmt::format("SELECT group_concat(term || '@' || offset, ' ') FROM (SELECT term, offset FROM terms "
                    "WHERE doc = ({}) ORDER BY offset, term)",
                    doc));
  };
  // The row of the chunk at `seq` of `hash`.
  auto chunk_row = [](std::uint8_t hash, int seq) {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", hash);
    return fmt::format("SELECT id FROM chunk WHERE content_hash = x'{}' AND seq = {}", hex, seq);
  };
  for (int seq = 0; seq < 2; ++seq) {
    const std::string sql_made = terms_of(std::to_string(-1 - seq));
    // Without this, two empty term lists would compare equal and the test would pass with nothing
    // indexed.
    EXPECT_FALSE(sql_made.empty());
    EXPECT_EQ(terms_of(chunk_row(1, seq)), sql_made) << "put_content, chunk " << seq;
    EXPECT_EQ(terms_of(chunk_row(2, seq)), sql_made) << "store_level1, chunk " << seq;
  }
  writer_exec(store, "DROP TABLE temp.terms");
}

TEST_F(ContentTest, PagesSectionsAndOwners) {
  const Hash h = hash_of(2);
  EXPECT_EQ(unwrap(store.content_pages(h)), std::nullopt);
  ok(store.set_content_pages(h, 12));  // absent content: nothing stored, no error
  EXPECT_EQ(unwrap(store.content_pages(h)), std::nullopt);
  auto missing = store.sections_for(h);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: content " + h.debug());

  put(h, numbered(3), {{"报告", 1, 0, 3}});
  // A known content whose pages were never set also gives nullopt, so that answer does not tell it
  // from an unknown hash.
  EXPECT_EQ(unwrap(store.content_pages(h)), std::nullopt);
  ok(store.set_content_pages(h, 12));
  EXPECT_EQ(unwrap(store.content_pages(h)), 12u);
  EXPECT_EQ(unwrap(store.sections_for(h)), (std::vector<Section>{{"报告", 1, 0, 3}}));

  const auto chunks = unwrap(store.chunks_for(h));
  auto from1 = unwrap(store.chunk_ids_from(h, 1));
  // chunk_ids_from is sorted here before comparing, so the test demands the right set from seq 1
  // on, not an order.
  std::sort(from1.begin(), from1.end());
  EXPECT_EQ(from1, (std::vector<std::int64_t>{chunks[1].id, chunks[2].id}));
  // An unknown id is dropped and a repeated one is answered each time: three ids in, two pairs
  // out. Callers therefore cannot match results to ids by position.
  const std::vector<std::int64_t> ids = {chunks[0].id, 999999, chunks[0].id};
  EXPECT_EQ(unwrap(store.chunk_owners(ids)),
            (std::vector<std::pair<std::int64_t, Hash>>{{chunks[0].id, h}, {chunks[0].id, h}}));
}

TEST_F(ContentTest, SearchTextFindsEnglishAndChineseWords) {
  put(hash_of(1), {{"The quarterly budget report", 4}, {"付款合同 已经签署", 5}});
  put(hash_of(2), {{"付款。合同", 2}, {"会议纪要 合同 条款", 4}});
  put(hash_of(3), {{"unrelated text about budgets", 4}});
  // Returns the texts found, sorted, so these checks are about which chunks match and not about
  // their ranking.
  auto ids_of = [&](std::string_view q) {
    std::vector<std::string> texts;
    for (auto [id, score] : unwrap(store.search_text(q, 50))) texts.push_back(unwrap(store.chunk_text(id)));
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids_of("合同"), (V{"付款。合同", "付款合同 已经签署", "会议纪要 合同 条款"}));
  // The characters must be adjacent: "付款。合同" contains both words, but the punctuation between them
  // keeps it from matching "付款合同".
  EXPECT_EQ(ids_of("付款合同"), (V{"付款合同 已经签署"}));
  EXPECT_EQ(ids_of("会议"), (V{"会议纪要 合同 条款"}));
  EXPECT_EQ(ids_of("budget"), (V{"The quarterly budget report", "unrelated text about budgets"}));
  // Every word of the query has to occur: the text with "budgets" lacks "report" and is not found.
  EXPECT_EQ(ids_of("budget report"), (V{"The quarterly budget report"}));
  // Chinese text is indexed by pairs of characters, so a single character finds nothing in these
  // texts.
  EXPECT_EQ(ids_of("同"), V{});
  EXPECT_TRUE(unwrap(store.search_text("合同", 0)).empty());
  EXPECT_TRUE(unwrap(store.search_text("  ", 10)).empty());

  auto hits = unwrap(store.search_text("合同", 10));
  // Hits come best first, a higher score being better; equal scores are allowed.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].second, hits[i].second);
  EXPECT_EQ(unwrap(store.search_text("合同", 2)).size(), 2u);
}

// A large content's first chunks are tokenized before the writer is taken and the rest by the
// writer: every chunk is found by its own word, as one tokenized alone.
TEST_F(ContentTest, EveryChunkOfALargeContentIsSearchable) {
  std::vector<ChunkText> chunks;
  std::string filler;
  for (int i = 0; i < 40000; ++i) filler += "lorem ";
  // The marker stands after the filler, at the end of its chunk, so it is found only if the chunk
  // was tokenized to the end. The filler is 40000 * 6 = 240000 bytes, and six of them make
  // 1440000, past 1 MiB.
  for (int seq = 0; seq < 6; ++seq) chunks.push_back({fmt::format("{}marker{} 合同{}", filler, seq, seq), 3});
  ASSERT_GT(6 * filler.size(), std::size_t{1} << 20);  // past the bytes of tokens made beforehand
  put(hash_of(9), chunks);
  for (int seq = 0; seq < 6; ++seq) {
    const auto hits = unwrap(store.search_text(fmt::format("marker{}", seq), 10));
    ASSERT_EQ(hits.size(), 1u) << seq;
    EXPECT_EQ(unwrap(store.chunk_seq(hits[0].first)), static_cast<std::uint32_t>(seq));
    EXPECT_EQ(unwrap(store.search_text(fmt::format("合同{}", seq), 10)).size(), 1u) << seq;
  }
  EXPECT_EQ(unwrap(store.search_text("lorem", 10)).size(), 6u);
}

// User input reaches search_text as it is, so characters and words that mean something to FTS5 or
// SQL have to be taken as plain text. Finding nothing is fine; an error is not.
TEST_F(ContentTest, HostileQueriesGiveResultsOrNone) {
  put(hash_of(1), {{"NEAR(a b) AND OR NOT \"quoted\" %_\\ title:x 5% off", 10}});
  std::string long_query;
  // A quote follows every word whose number is divisible by 7, which is 429 quotes. The number is
  // odd, so the last one stays unpaired in this very long query.
  for (int i = 0; i < 3000; ++i) long_query += "w" + std::to_string(i) + (i % 7 ? " " : " \"");
  const std::vector<std::string> queries = {"\"",
                                            "\"\"\"",
                                            "*",
                                            "NEAR(",
                                            "NEAR(a b, 3)",
                                            "title:x",
                                            "AND OR NOT",
                                            "%_\\",
                                            "\"unpaired",
                                            "a\"b",
                                            "(((",
                                            ")",
                                            "^x",
                                            "-",
                                            "{title}: x",
                                            "'; DROP TABLE chunk; --",
                                            "\xff\xfe",
                                            "合*",
                                            std::string("a\0b", 3),
                                            std::string("budget\0report", 14),
                                            std::string("合同\0发票", 13),
                                            "ab\x01\x1f\x7f"
                                            "cd",
                                            "abc\u0085def",
                                            long_query};
  for (const auto& q : queries) {
    auto r = store.search_text(q, 10);
    // The message is only built when the check fails, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().message();
  }
  // As FTS5 syntax these would be a NEAR group and a filter on a column named title; finding the
  // row shows they were searched as words.
  EXPECT_EQ(unwrap(store.search_text("NEAR(a b)", 10)).size(), 1u);
  EXPECT_EQ(unwrap(store.search_text("title:x", 10)).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), 1);
}

// A damaged or crafted database: small blocks that each inflate to 64 MiB of text. A block may
// hold no more than the writer ever puts in one, so the read ends with an Io error at the first
// of them instead of inflating them all.
TEST_F(ContentTest, BlocksInflatingBeyondTheBoundAreErrors) {
  const Hash h = hash_of(7);
  put(h, numbered(4 * 64));
  std::string payload(std::size_t{64} << 20, 'x');
  // The length prefix agrees with the bytes behind it: 64 MiB - 4 = 0x03FFFFFC, stored low byte
  // first as FC FF FF 03.
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size() - 4);
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1));
  ASSERT_LT(frame.size(), 1u << 20);
  ok(store.write([&](Connection& c) -> std::expected<void, StoreError> {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    // There is no WHERE clause, so all four blocks of the content get the same oversized frame.
    auto r = c.execute("UPDATE chunk_block SET data = ?1", Blob{std::span(bytes, frame.size())});
    if (!r) return std::unexpected(r.error());
    return {};
  }));
  auto all = store.chunks_for(h);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().is<StoreError::Io>()) << all.error().message();
  // Seq 64 is the first chunk of the second block: reading a single chunk must apply the bound as
  // well as reading the whole content.
  const auto id = count("SELECT id FROM chunk WHERE seq = 64 AND content_hash = x'" + h.to_hex() + "'");
  auto one = store.chunk_text(id);
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().is<StoreError::Io>()) << one.error().message();
}

// Blocks within the bound each, but more text in one read than the read allows: an Io error.
TEST_F(ContentTest, OneReadInflatesABoundedTotal) {
  const Hash h = hash_of(8);
  std::vector<ChunkText> chunks = numbered(3 * 64);
  // The first chunk of each block becomes 1 MiB of one letter: 'a' at seq 0, 'b' at 64, 'c' at
  // 128. The read thus has a little over 3 MiB to inflate, spread evenly over three blocks.
  for (std::size_t i = 0; i < chunks.size(); i += 64) chunks[i].text = std::string(1 << 20, 'a' + i / 64);
  put(h, chunks);
  auto load = [&](std::size_t budget) {
    return store.read([&](Connection& c) {
      return tavo_core::store::sqlite::load_block_texts(c, h.bytes, 0, 3 * 64, budget);
    });
  };
  // 2.5 MiB: each block fits alone, but the three together do not, so only a running total can
  // refuse this read.
  auto over = load((std::size_t{5} << 20) / 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is<StoreError::Io>()) << over.error().message();
  auto within = load(std::size_t{4} << 20);
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(within->at(128), std::string(1 << 20, 'c'));
  EXPECT_EQ(unwrap(store.chunks_for(h)).size(), 3u * 64);  // the real bound lets real content through
}

// Purging one hash has to clear the content, chunk, block, full-text and vector rows and leave the
// other content's rows as they were.
TEST_F(ContentTest, PurgeRemovesEverythingOfOneHash) {
  const Hash keep = hash_of(1), gone = hash_of(2);
  put(keep, numbered(3));
  put(gone, numbered(70));
  writer_exec(store,
              "INSERT INTO model(id, dim, provider, added_at) VALUES ('m-1', 2, 'unspecified', 0), "
              "('absent', 2, 'unspecified', 0)");
  // Only "m-1" gets vector tables, whose names turn the hyphen into an underscore. "absent" is
  // listed as a model but has none, and the purge must get past it without an error.
  ok(store.write([](Connection& c) { return tavo_core::store::sqlite::create_vector_tables(c, "m-1"); }));
  writer_exec(store, "INSERT INTO vecf_m_1(chunk_id, v) SELECT id, x'00' FROM chunk");
  writer_exec(store, "INSERT INTO vecb_m_1(chunk_id, b) SELECT id, x'00' FROM chunk");
  const std::vector<std::string> models = {"m-1", "absent"};
  // purge_content works on the caller's connection, so it runs inside this one write.
  ok(store.write([&](Connection& c) { return SqliteStore::purge_content(c, gone.bytes, models); }));
  EXPECT_EQ(count("SELECT count(*) FROM content"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), 3);
  // The kept content's 3 chunks fill one block; the two blocks of the purged one (64 + 6) are
  // gone.
  EXPECT_EQ(count("SELECT count(*) FROM chunk_block"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_fts"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM vecf_m_1"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM vecb_m_1"), 3);
  EXPECT_EQ(unwrap(store.chunks_for(keep)).size(), 3u);
}

}  // namespace
