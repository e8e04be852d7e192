// Content, chunks and chunk blocks.
//
// A content is stored once per content hash: one content row, one chunk row per chunk, one
// full-text row per chunk and the chunk texts in zstd blocks of 64 (chunk_block.hpp). Chunk rows
// written here carry the empty text and packed = 1; their text lives in the block whose first_seq
// is the seq rounded down to a multiple of 64, so reading one chunk decompresses one block.
//
// Idempotence: put_content inserts the content row with ON CONFLICT DO NOTHING inside its
// BEGIN IMMEDIATE transaction and writes chunks only when that insert took effect. Two writers
// (threads or processes) storing the same new hash are serialised by the database's write lock;
// the second sees the row and writes nothing, so chunks are never doubled.
//
// Full-text rows are written here, not by trigger: a trigger would only see the empty text of a
// packed row. They are deleted by the chunk_ad trigger when a chunk row goes.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include "store/sqlite/chunk_block.hpp"
#include "store/sqlite/column.hpp"
#include "store/sqlite/fts_rank.hpp"
#include "store/sqlite/level1_batch.hpp"
#include "store/sqlite/queue_sql.hpp"
#include "store/sqlite/vector_tables.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_core::store::sqlite {
namespace {

using model::Hash;

// A full-text row waiting to be written: the chunk's row id, its text in full-text form and that
// text's tokens when they were made beforehand.
struct FtsRow {
  std::int64_t id;
  std::string_view text;
  const detail::FtsTokens* tokens;
  // The batch's segment that holds the row, when the row went in under its reserved id.
  const detail::PrebuiltFts* prebuilt = nullptr;
};

// The chunk rows and blocks of a new content; the full-text rows are left to the caller. They are
// written after every other row of the transaction: any statement that may need a statement
// journal (a foreign key, a trigger) makes the full-text table flush what it holds into a segment
// of its own, so rows written in between would end up as many small segments to merge.
// `prepared` holds the full-text form of each chunk text and the chunk blocks.
// The reserved row ids are used when none is taken (another process may have written chunks);
// otherwise the chunks take SQLite's next row ids and their rows leave the batch's segment.
std::expected<void, StoreError> insert_chunks(Connection& c, const Hash& hash,
                                              std::span<const model::ChunkText> chunks,
                                              const detail::PreparedChunks& prepared,
                                              const detail::PrebuiltFts* prebuilt, std::vector<FtsRow>& fts) {
  if (!prepared.blocks) return std::unexpected(prepared.blocks.error());
  bool reserved = false;
  if (prepared.first_id > 0 && !chunks.empty()) {
    const auto taken = TAVO_TRY(c.query_optional<std::int64_t>(
        "SELECT id FROM chunk WHERE id >= ?1 AND id < ?2 LIMIT 1", prepared.first_id,
        prepared.first_id + static_cast<std::int64_t>(chunks.size())));
    reserved = !taken.has_value();
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::optional<std::int64_t> id =
        reserved ? std::optional(prepared.first_id + static_cast<std::int64_t>(i)) : std::nullopt;
    TAVO_TRY(
        c.execute("INSERT INTO chunk(id, content_hash, seq, text, token_count, packed)\n"
                  "VALUES (?1, ?2, ?3, '', ?4, 1)",
                  id, blob_of(hash), static_cast<std::int64_t>(i), std::int64_t{chunks[i].token_count}));
    const auto& tokens = prepared.fts_tokens[i];
    fts.push_back({sqlite3_last_insert_rowid(c.handle()), prepared.fts_texts[i], tokens ? &*tokens : nullptr,
                   reserved ? prebuilt : nullptr});
  }
  return insert_blocks(c, hash.bytes, *prepared.blocks);
}

// The rows of a batch's segment that is whole in this transaction go in as that segment; all
// others through FTS5, first, so that the segments find the structure FTS5 leaves. Returns the
// number of segments that went in as built.
std::expected<std::size_t, StoreError> insert_fts(Connection& c, std::span<const FtsRow> rows) {
  std::map<const detail::PrebuiltFts*, std::int64_t> present;
  for (const FtsRow& row : rows) {
    if (row.prebuilt != nullptr) ++present[row.prebuilt];
  }
  std::vector<const detail::PrebuiltFts*> whole;
  for (const auto& [segment, n] : present) {
    if (n == segment->rows) whole.push_back(segment);
  }
  for (const FtsRow& row : rows) {
    if (row.prebuilt != nullptr && std::binary_search(whole.begin(), whole.end(), row.prebuilt)) continue;
    std::optional<detail::ReplayTokens> replay;
    if (row.tokens != nullptr) replay.emplace(row.text, *row.tokens);
    TAVO_TRY(c.execute("INSERT INTO chunk_fts(rowid, text) VALUES (?1, ?2)", row.id, row.text));
  }
  TAVO_TRY(detail::insert_fts_segments(c, whole));
  return whole.size();
}

// Stores a content unless its hash is stored already; its full-text rows go to `fts`.
std::expected<void, StoreError> insert_content(Connection& c, const Hash& hash, std::string_view mime,
                                               std::string_view sections_json, std::int64_t extracted_at,
                                               std::span<const model::ChunkText> chunks,
                                               const detail::PreparedChunks& prepared,
                                               const detail::PrebuiltFts* prebuilt,
                                               std::vector<FtsRow>& fts) {
  auto inserted =
      TAVO_TRY(c.execute("INSERT INTO content(hash, mime, sections, extracted_at) VALUES (?1, ?2, ?3, ?4)\n"
                         "ON CONFLICT(hash) DO NOTHING",
                         blob_of(hash), mime, sections_json, extracted_at));
  if (inserted == 0) return {};  // stored before: leave it exactly as it is
  return insert_chunks(c, hash, chunks, prepared, prebuilt, fts);
}

// Everything of one level-1 result but its full-text rows, in the order the pipeline used to
// write them one transaction each.
std::expected<void, StoreError> write_result(Connection& c, const detail::PreparedLevel1& p, std::int64_t now,
                                             std::vector<std::string>& sections_json,
                                             std::vector<FtsRow>& fts) {
  const Level1Result& r = *p.result;
  if (r.seen) {
    auto st =
        TAVO_TRY(c.cached_bound("SELECT modified_at, size, content_hash FROM item WHERE id = ?1", r.item_id));
    if (TAVO_TRY(st.step())) {
      const Level1Result::Seen& seen = *r.seen;
      const auto stored = st.blob(2);
      const std::optional<model::Hash> now_hash =
          st.is_null(2) ? std::nullopt : model::Hash::from_blob(stored.data(), stored.size());
      const bool hash_same = now_hash.has_value() == seen.content_hash.has_value() &&
                             (!now_hash || now_hash->bytes == seen.content_hash->bytes);
      if (st.int64(0) != seen.modified_at || st.int64(1) != seen.size || !hash_same) {
        // Stale: a change reached the item after the worker read it (the file's new bytes would
        // otherwise lose to the old ones), and the job it queued is this one, still running.
        st.reset();
        TAVO_TRY(c.execute(kReleaseJob, r.job_id));
        return {};
      }
    }
  }
  if (r.content) {
    sections_json.push_back(model::sections_to_json(r.content->sections));
    TAVO_TRY(insert_content(c, r.hash, r.content->mime, sections_json.back(), now, r.content->chunks,
                            p.chunks, p.prebuilt.get(), fts));
    if (r.content->pages) {
      TAVO_TRY(c.execute("UPDATE content SET pages = ?2 WHERE hash = ?1", blob_of(r.hash),
                         std::int64_t{*r.content->pages}));
    }
  }
  TAVO_TRY(c.execute("UPDATE item SET content_hash = ?2 WHERE id = ?1", r.item_id, blob_of(r.hash)));
  if (r.needs_ocr) {
    TAVO_TRY(c.execute("UPDATE item SET state = ?2 WHERE id = ?1", r.item_id,
                       model::ItemState(model::ItemState::NeedsOcr).as_str()));
  }
  auto moved =
      TAVO_TRY(c.execute("UPDATE item SET index_level = 1 WHERE id = ?1 AND index_level = 0", r.item_id));
  if (moved == 1) {
    if (r.l2_priority) {
      TAVO_TRY(c.execute(kUpsertJob, r.item_id, std::int64_t{2}, *r.l2_priority, now));
    } else {
      TAVO_TRY(c.execute("UPDATE item SET index_level = 2 WHERE id = ?1 AND index_level = 1", r.item_id));
    }
  }
  TAVO_TRY(c.execute("DELETE FROM index_queue WHERE id = ?1", r.job_id));
  return {};
}

// Reads the text of packed rows from their blocks; rows keep their own text otherwise.
std::expected<void, StoreError> fill_packed_texts(Connection& c, const Hash& hash,
                                                  std::vector<model::Chunk>& chunks,
                                                  const std::vector<std::size_t>& packed) {
  if (packed.empty()) return {};
  const std::uint32_t first = chunks[packed.front()].seq;
  const std::uint64_t last = chunks[packed.back()].seq;
  auto texts = TAVO_TRY(load_block_texts(c, hash.bytes, first, last + 1));
  for (std::size_t i : packed) {
    auto it = texts.find(chunks[i].seq);
    if (it != texts.end()) chunks[i].text = std::move(it->second);
  }
  return {};
}

}  // namespace

std::expected<bool, StoreError> SqliteStore::has_content(const Hash& hash) const {
  return read([&](Connection& c) {
    return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM content WHERE hash = ?1)", blob_of(hash));
  });
}

std::expected<void, StoreError> SqliteStore::put_content(const Hash& hash, std::string_view mime,
                                                         std::span<const model::Section> sections,
                                                         std::span<const model::ChunkText> chunks) const {
  const std::int64_t extracted_at = clock().now();
  const std::string sections_json = model::sections_to_json(sections);
  const detail::PreparedChunks prepared = detail::prepare_chunks(chunks, reserve_chunk_ids(chunks.size()));
  TAVO_TRY(write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(note_chunk_ids(c));
    std::vector<FtsRow> fts;
    TAVO_TRY(insert_content(c, hash, mime, sections_json, extracted_at, chunks, prepared, nullptr, fts));
    TAVO_TRY(insert_fts(c, fts));
    return {};
  }));
  wake_text_merges();
  return {};
}

namespace detail {
std::vector<std::string> fts_texts_of(std::span<const model::ChunkText> chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const model::ChunkText& chunk : chunks) {
    out.push_back(tavo_platform::utf8::is_valid(chunk.text)
                      ? textnorm::cjk_bigrams(chunk.text)
                      : textnorm::cjk_bigrams(tavo_platform::utf8::to_lossy(chunk.text)));
  }
  return out;
}

PreparedChunks prepare_chunks(std::span<const model::ChunkText> chunks, std::int64_t first_id) {
  std::vector<std::string_view> texts;
  texts.reserve(chunks.size());
  for (const auto& ch : chunks) texts.emplace_back(ch.text);
  std::vector<std::string> fts_texts = fts_texts_of(chunks);
  // Recorded tokens take about four times the bytes of their text; past kMaxRecordedText bytes of
  // one content's text (a large document, seldom) the writer tokenizes the rest itself.
  constexpr std::size_t kMaxRecordedText = std::size_t{1} << 20;
  std::vector<std::optional<FtsTokens>> fts_tokens;
  fts_tokens.reserve(fts_texts.size());
  std::size_t recorded = 0;
  for (const std::string& text : fts_texts) {
    recorded += text.size();
    fts_tokens.push_back(recorded <= kMaxRecordedText ? chunk_fts_tokens(text) : std::nullopt);
  }
  return {std::move(fts_texts), std::move(fts_tokens), make_blocks(texts), first_id};
}

PreparedLevel1 prepare_level1(const Level1Result& result, std::int64_t first_id) {
  if (!result.content) return {&result, {}, {}};
  return {&result, prepare_chunks(result.content->chunks, first_id), {}};
}

void prebuild_fts(std::span<PreparedLevel1> batch) {
  std::vector<PrebuiltRow> rows;
  for (const PreparedLevel1& p : batch) {
    if (!p.result->content || p.chunks.first_id <= 0) continue;
    for (std::size_t i = 0; i < p.chunks.fts_texts.size(); ++i) {
      const auto& tokens = p.chunks.fts_tokens[i];
      rows.push_back({p.chunks.first_id + static_cast<std::int64_t>(i), p.chunks.fts_texts[i],
                      tokens ? &*tokens : nullptr});
    }
  }
  auto built = build_fts_segment(rows);
  if (!built) return;
  const auto shared = std::make_shared<const PrebuiltFts>(std::move(*built));
  for (PreparedLevel1& p : batch) {
    if (p.result->content && p.chunks.first_id > 0) p.prebuilt = shared;
  }
}
}  // namespace detail

std::expected<void, StoreError> SqliteStore::write_level1(
    Connection& c, std::span<const detail::PreparedLevel1* const> batch, std::int64_t now) const {
  std::vector<std::string> sections_json;
  sections_json.reserve(batch.size());  // the rows below keep views into these strings
  TAVO_TRY(note_chunk_ids(c));
  std::vector<FtsRow> fts;
  for (const detail::PreparedLevel1* p : batch) TAVO_TRY(write_result(c, *p, now, sections_json, fts));
  if (TAVO_TRY(insert_fts(c, fts)) > 0) reach(TestPoint::FtsSegmentsWritten);
  return {};
}

std::expected<std::vector<model::Section>, StoreError> SqliteStore::sections_for(const Hash& hash) const {
  return read([&](Connection& c) -> std::expected<std::vector<model::Section>, StoreError> {
    auto text = TAVO_TRY(
        c.query_optional<std::string>("SELECT sections FROM content WHERE hash = ?1", blob_of(hash)));
    if (!text) return std::unexpected(StoreError::not_found("content " + hash.debug()));
    return model::sections_from_json(*text);
  });
}

std::expected<std::optional<std::uint32_t>, StoreError> SqliteStore::content_pages(const Hash& hash) const {
  return read([&](Connection& c) -> std::expected<std::optional<std::uint32_t>, StoreError> {
    auto st = TAVO_TRY(c.cached_bound("SELECT pages FROM content WHERE hash = ?1", blob_of(hash)));
    auto row = TAVO_TRY(st.step());
    if (!row || st.is_null(0)) return std::optional<std::uint32_t>{};
    auto pages = TAVO_TRY(column_u32(st, 0));
    return std::optional<std::uint32_t>{pages};
  });
}

std::expected<void, StoreError> SqliteStore::set_content_pages(const Hash& hash, std::uint32_t pages) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("UPDATE content SET pages = ?2 WHERE hash = ?1", blob_of(hash), std::int64_t{pages}));
    return {};
  });
}

std::expected<std::vector<model::Chunk>, StoreError> SqliteStore::chunks_for(
    const Hash& hash, std::optional<SeqRange> range) const {
  const std::int64_t from = range ? range->from : 0;
  const std::int64_t to = range ? range->to : std::numeric_limits<std::int64_t>::max();
  return read([&](Connection& c) -> std::expected<std::vector<model::Chunk>, StoreError> {
    std::vector<model::Chunk> chunks;
    std::vector<std::size_t> packed;
    {
      auto st =
          TAVO_TRY(c.cached_bound("SELECT id, seq, text, token_count, packed FROM chunk\n"
                                  "WHERE content_hash = ?1 AND seq >= ?2 AND seq < ?3 ORDER BY seq",
                                  blob_of(hash), from, to));
      TAVO_TRY(st.each_row([&](Statement& row) -> std::expected<void, StoreError> {
        auto seq = TAVO_TRY(column_u32(row, 1));
        auto tokens = TAVO_TRY(column_u32(row, 3));
        const bool is_packed = row.int64(4) != 0;
        if (is_packed) packed.push_back(chunks.size());
        chunks.push_back({row.int64(0), seq, is_packed ? std::string() : row.text(2), tokens});
        return {};
      }));
    }
    TAVO_TRY(fill_packed_texts(c, hash, chunks, packed));
    return chunks;
  });
}

std::expected<std::string, StoreError> SqliteStore::chunk_text(std::int64_t chunk_id) const {
  return read([&](Connection& c) -> std::expected<std::string, StoreError> {
    auto st =
        TAVO_TRY(c.cached_bound("SELECT content_hash, seq, text, packed FROM chunk WHERE id = ?1", chunk_id));
    auto row = TAVO_TRY(st.step());
    if (!row) return std::unexpected(StoreError::not_found(fmt::format("chunk {}", chunk_id)));
    if (st.int64(3) == 0) return st.text(2);
    auto seq = TAVO_TRY(column_u32(st, 1));
    const auto h = st.blob(0);
    const std::vector<std::uint8_t> hash(h.begin(), h.end());
    st.reset();  // done with the row before the block read runs on the same connection
    auto texts = TAVO_TRY(load_block_texts(c, hash, seq, std::uint64_t{seq} + 1));
    auto it = texts.find(seq);
    if (it == texts.end())
      return std::unexpected(StoreError::not_found(fmt::format("chunk {} 的压缩块", chunk_id)));
    return std::move(it->second);
  });
}

std::expected<std::uint32_t, StoreError> SqliteStore::chunk_seq(std::int64_t chunk_id) const {
  return read([&](Connection& c) -> std::expected<std::uint32_t, StoreError> {
    auto st = TAVO_TRY(c.cached_bound("SELECT seq FROM chunk WHERE id = ?1", chunk_id));
    auto row = TAVO_TRY(st.step());
    if (!row) return std::unexpected(StoreError::not_found(fmt::format("chunk {}", chunk_id)));
    return column_u32(st, 0);
  });
}

std::expected<std::vector<std::int64_t>, StoreError> SqliteStore::chunk_ids_from(const Hash& hash,
                                                                                 std::uint32_t seq) const {
  return read([&](Connection& c) -> std::expected<std::vector<std::int64_t>, StoreError> {
    return c.query_list<std::int64_t>("SELECT id FROM chunk WHERE content_hash = ?1 AND seq >= ?2",
                                      blob_of(hash), std::int64_t{seq});
  });
}

std::expected<std::vector<std::pair<std::int64_t, Hash>>, StoreError> SqliteStore::chunk_owners(
    std::span<const std::int64_t> chunk_ids) const {
  return read([&](Connection& c) -> std::expected<std::vector<std::pair<std::int64_t, Hash>>, StoreError> {
    std::vector<std::pair<std::int64_t, Hash>> owners;
    owners.reserve(chunk_ids.size());
    for (std::int64_t id : chunk_ids) {
      auto st = TAVO_TRY(c.cached_bound("SELECT content_hash FROM chunk WHERE id = ?1", id));
      auto row = TAVO_TRY(st.step());
      if (!row) continue;
      const auto blob = st.blob(0);
      if (auto h = Hash::from_blob(blob.data(), blob.size())) owners.emplace_back(id, *h);
    }
    return owners;
  });
}

std::expected<std::vector<std::pair<std::int64_t, float>>, StoreError> SqliteStore::search_text(
    std::string_view query, std::uint64_t limit) const {
  using Hits = std::vector<std::pair<std::int64_t, float>>;
  // The operand is built only from quoted letters and digits (textnorm.hpp) and is bound as a
  // parameter, so no query text can change the statement or fail to parse.
  const auto expr = textnorm::text_match_expr(query);
  if (!expr || limit == 0) return Hits{};
  const auto bound_limit =
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return read_mapped([&](Connection& c) -> std::expected<Hits, StoreError> {
    static constexpr std::string_view kColumns[] = {"text"};
    const auto rows = TAVO_TRY(c.read_transaction([&](Connection&) {
      return rank_matches(c, "chunk_fts", kColumns, *expr, limit,
                          [](std::int64_t) -> std::expected<bool, StoreError> { return true; });
    }));
    if (rows) {
      Hits hits;
      hits.reserve(rows->size());
      for (const auto& r : *rows) hits.emplace_back(r.id, static_cast<float>(r.score));
      return hits;
    }
    auto st =
        TAVO_TRY(c.cached_bound("SELECT rowid, bm25(chunk_fts) FROM chunk_fts WHERE chunk_fts MATCH ?1\n"
                                "ORDER BY rank LIMIT ?2",
                                *expr, bound_limit));
    Hits hits;
    TAVO_TRY(st.each_row(
        [&](const Statement& row) { hits.emplace_back(row.int64(0), -static_cast<float>(row.real(1))); }));
    return hits;
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::pack_legacy_chunks(std::uint64_t limit) const {
  const auto bound_limit =
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  return write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    const auto hashes = TAVO_TRY(c.query_list<std::vector<std::uint8_t>>(
        "SELECT DISTINCT content_hash FROM chunk INDEXED BY chunk_unpacked WHERE packed = 0 LIMIT ?1",
        bound_limit));
    if (hashes.empty()) return std::uint64_t{0};
    for (const auto& hash : hashes) {
      std::vector<std::string> slots;
      {
        auto st = TAVO_TRY(
            c.cached_bound("SELECT seq, text FROM chunk WHERE content_hash = ?1 ORDER BY seq", Blob{hash}));
        TAVO_TRY(st.each_row([&](Statement& row) -> std::expected<void, StoreError> {
          auto seq = TAVO_TRY(column_u32(row, 0));
          if (slots.size() <= seq) slots.resize(std::size_t{seq} + 1);
          slots[seq] = row.text(1);
          return {};
        }));
      }
      TAVO_TRY(c.execute("DELETE FROM chunk_block WHERE content_hash = ?1", Blob{hash}));
      std::vector<std::string_view> texts(slots.begin(), slots.end());
      TAVO_TRY(put_blocks(c, hash, texts));
      TAVO_TRY(c.execute("UPDATE chunk SET text = '', packed = 1 WHERE content_hash = ?1", Blob{hash}));
    }
    TAVO_TRY(c.execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, '1')", "vacuum_due"));
    return static_cast<std::uint64_t>(hashes.size());
  });
}

std::expected<void, StoreError> SqliteStore::purge_content(Connection& writer,
                                                           std::span<const std::uint8_t> hash,
                                                           std::span<const std::string> model_ids) {
  const auto chunk_ids =
      TAVO_TRY(writer.query_list<std::int64_t>("SELECT id FROM chunk WHERE content_hash = ?1", Blob{hash}));
  for (const auto& model : model_ids) {
    for (const std::string& table : {float_table(model), code_table(model)}) {
      auto exists = TAVO_TRY(table_exists(writer, table));
      if (!exists) continue;
      const std::string sql = fmt::format("DELETE FROM {} WHERE chunk_id = ?1", table);
      for (std::int64_t id : chunk_ids) {
        TAVO_TRY(writer.execute(sql, id));
      }
    }
  }
  TAVO_TRY(writer.execute("DELETE FROM content WHERE hash = ?1", Blob{hash}));
  return {};
}

}  // namespace tavo_core::store::sqlite
