// The schema's migrations, oldest first. Each is applied once, in its own immediate transaction,
// by migrations.cpp; the text of a migration that has shipped never changes, because databases
// created at every earlier version must converge on exactly the same schema objects.
//
// The file-name tables and the state checks use the SQL functions tavo_squash and
// tavo_cjk_bigrams, which every connection of the process has before its first statement.
#include "store/migrations.hpp"

namespace tavo_core::store::migrations {
namespace {

constexpr char k0001Init[] = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE source (
  id        INTEGER PRIMARY KEY,
  kind      TEXT NOT NULL,
  root      TEXT NOT NULL,
  config    TEXT NOT NULL DEFAULT '{}',
  enabled   INTEGER NOT NULL DEFAULT 1,
  sensitive INTEGER NOT NULL DEFAULT 0,
  offline   INTEGER NOT NULL DEFAULT 0,
  UNIQUE (kind, root)
);

CREATE TABLE item (
  id           INTEGER PRIMARY KEY,
  source_id    INTEGER NOT NULL REFERENCES source(id) ON DELETE CASCADE,
  uri          TEXT NOT NULL,
  title        TEXT NOT NULL,
  kind         TEXT NOT NULL,
  mime         TEXT,
  size         INTEGER NOT NULL DEFAULT 0,
  inode        INTEGER,
  created_at   INTEGER,
  modified_at  INTEGER NOT NULL,
  accessed_at  INTEGER,
  content_hash BLOB,
  index_level  INTEGER NOT NULL DEFAULT 0 CHECK (index_level BETWEEN 0 AND 3),
  state        TEXT NOT NULL DEFAULT 'ok',
  summary      TEXT,
  extra        TEXT NOT NULL DEFAULT '{}',
  UNIQUE (source_id, uri)
);
CREATE INDEX item_modified ON item(modified_at DESC);
CREATE INDEX item_hash ON item(content_hash) WHERE content_hash IS NOT NULL;
CREATE INDEX item_inode ON item(source_id, inode) WHERE inode IS NOT NULL;
CREATE INDEX item_level ON item(index_level, state);
CREATE INDEX item_kind ON item(kind);

CREATE VIRTUAL TABLE item_title_fts USING fts5(
  title, content='item', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN
  INSERT INTO item_title_fts(rowid, title) VALUES (new.id, new.title);
END;
CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN
  INSERT INTO item_title_fts(item_title_fts, rowid, title) VALUES ('delete', old.id, old.title);
END;
CREATE TRIGGER item_au AFTER UPDATE OF title ON item BEGIN
  INSERT INTO item_title_fts(item_title_fts, rowid, title) VALUES ('delete', old.id, old.title);
  INSERT INTO item_title_fts(rowid, title) VALUES (new.id, new.title);
END;

CREATE TABLE content (
  hash         BLOB PRIMARY KEY,
  mime         TEXT NOT NULL,
  sections     TEXT NOT NULL DEFAULT '[]',
  truncated    INTEGER NOT NULL DEFAULT 0,
  extracted_at INTEGER NOT NULL
);

CREATE TABLE chunk (
  id           INTEGER PRIMARY KEY,
  content_hash BLOB NOT NULL REFERENCES content(hash) ON DELETE CASCADE,
  seq          INTEGER NOT NULL,
  text         TEXT NOT NULL,
  token_count  INTEGER NOT NULL,
  UNIQUE (content_hash, seq)
);

CREATE VIRTUAL TABLE chunk_fts USING fts5(
  text, content='chunk', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER chunk_ai AFTER INSERT ON chunk BEGIN
  INSERT INTO chunk_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER chunk_ad AFTER DELETE ON chunk BEGIN
  INSERT INTO chunk_fts(chunk_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;

-- Vectors live in per-model tables created by the vector code, not here. Databases of this
-- version kept them in a sqlite-vec virtual table per model:
--   CREATE VIRTUAL TABLE "vec_<model>" USING vec0(
--     chunk_id INTEGER PRIMARY KEY, embedding FLOAT[<dim>] distance_metric=cosine);
-- which the store converts into plain tables when it opens such a database.
CREATE TABLE model (
  id       TEXT PRIMARY KEY,
  dim      INTEGER NOT NULL,
  provider TEXT NOT NULL,
  added_at INTEGER NOT NULL
);

CREATE TABLE tag (
  id    INTEGER PRIMARY KEY,
  name  TEXT NOT NULL,
  facet TEXT NOT NULL DEFAULT 'custom',
  UNIQUE (facet, name)
);

CREATE TABLE item_tag (
  item_id    INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
  tag_id     INTEGER NOT NULL REFERENCES tag(id) ON DELETE CASCADE,
  origin     TEXT NOT NULL,
  confidence REAL,
  confirmed  INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (item_id, tag_id)
);

-- kind is one of 'created', 'modified', 'opened', 'searched'.
CREATE TABLE event (
  id      INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
  kind    TEXT NOT NULL,
  at      INTEGER NOT NULL
);
CREATE INDEX event_at ON event(at DESC);

CREATE TABLE index_queue (
  id           INTEGER PRIMARY KEY,
  item_id      INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
  target_level INTEGER NOT NULL CHECK (target_level BETWEEN 1 AND 3),
  priority     REAL NOT NULL,
  state        TEXT NOT NULL DEFAULT 'pending',
  attempts     INTEGER NOT NULL DEFAULT 0,
  enqueued_at  INTEGER NOT NULL,
  started_at   INTEGER,
  last_error   TEXT,
  UNIQUE (item_id, target_level)
);
CREATE INDEX queue_pick ON index_queue(state, target_level, priority DESC, enqueued_at);

CREATE TABLE action_log (
  id      INTEGER PRIMARY KEY,
  kind    TEXT NOT NULL,
  payload TEXT NOT NULL,
  at      INTEGER NOT NULL,
  undone  INTEGER NOT NULL DEFAULT 0
);

INSERT INTO meta(key, value) VALUES ('schema_version', '1');
)sql";

constexpr char k0002PendingChange[] = R"sql(
CREATE TABLE pending_change (
  source_id  INTEGER NOT NULL REFERENCES source(id) ON DELETE CASCADE,
  path       BLOB NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen  INTEGER NOT NULL,
  PRIMARY KEY (source_id, path)
) WITHOUT ROWID;
)sql";

// Contentless full-text tables: they keep only the index, so the chunk text and the titles are
// stored once. chunk_fts indexes CJK bigrams (unicode61 cuts only at separators); the title table
// keeps trigrams of the title plus its squashed form.
constexpr char k0003FtsCjk[] = R"sql(
DROP TRIGGER chunk_ai;
DROP TRIGGER chunk_ad;
DROP TABLE chunk_fts;
CREATE VIRTUAL TABLE chunk_fts USING fts5(
  text, content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2'
);
INSERT INTO chunk_fts(rowid, text) SELECT id, tavo_cjk_bigrams(text) FROM chunk;
CREATE TRIGGER chunk_ai AFTER INSERT ON chunk BEGIN
  INSERT INTO chunk_fts(rowid, text) VALUES (new.id, tavo_cjk_bigrams(new.text));
END;
CREATE TRIGGER chunk_ad AFTER DELETE ON chunk BEGIN
  DELETE FROM chunk_fts WHERE rowid = old.id;
END;

DROP TRIGGER item_ai;
DROP TRIGGER item_ad;
DROP TRIGGER item_au;
DROP TABLE item_title_fts;
CREATE VIRTUAL TABLE item_title_fts USING fts5(
  title, squashed, content='', contentless_delete=1, tokenize='trigram'
);
INSERT INTO item_title_fts(rowid, title, squashed) SELECT id, title, tavo_squash(title) FROM item;
CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN
  INSERT INTO item_title_fts(rowid, title, squashed) VALUES (new.id, new.title, tavo_squash(new.title));
END;
CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN
  DELETE FROM item_title_fts WHERE rowid = old.id;
END;
CREATE TRIGGER item_au AFTER UPDATE OF title ON item BEGIN
  DELETE FROM item_title_fts WHERE rowid = old.id;
  INSERT INTO item_title_fts(rowid, title, squashed) VALUES (new.id, new.title, tavo_squash(new.title));
END;
)sql";

// Two-character words and single characters, which trigrams cannot match, were found by a LIKE
// scan of item before this table existed.
constexpr char k0004TitleBigrams[] = R"sql(
CREATE VIRTUAL TABLE item_title_bi USING fts5(
  t, content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2'
);
INSERT INTO item_title_bi(rowid, t) SELECT id, tavo_cjk_bigrams(title) FROM item;
DROP TRIGGER item_ai;
DROP TRIGGER item_ad;
DROP TRIGGER item_au;
CREATE TRIGGER item_ai AFTER INSERT ON item BEGIN
  INSERT INTO item_title_fts(rowid, title, squashed) VALUES (new.id, new.title, tavo_squash(new.title));
  INSERT INTO item_title_bi(rowid, t) VALUES (new.id, tavo_cjk_bigrams(new.title));
END;
CREATE TRIGGER item_ad AFTER DELETE ON item BEGIN
  DELETE FROM item_title_fts WHERE rowid = old.id;
  DELETE FROM item_title_bi WHERE rowid = old.id;
END;
CREATE TRIGGER item_au AFTER UPDATE OF title ON item BEGIN
  DELETE FROM item_title_fts WHERE rowid = old.id;
  INSERT INTO item_title_fts(rowid, title, squashed) VALUES (new.id, new.title, tavo_squash(new.title));
  DELETE FROM item_title_bi WHERE rowid = old.id;
  INSERT INTO item_title_bi(rowid, t) VALUES (new.id, tavo_cjk_bigrams(new.title));
END;
)sql";

// Covering index for the per-source, per-level state counts of the status page.
constexpr char k0005ItemSourceLevel[] = R"sql(
CREATE INDEX item_source_level ON item(source_id, index_level, state);
)sql";

// State words are checked by triggers because SQLite cannot add a CHECK constraint to an existing
// table without rebuilding it. event_item keeps the cascade from a deleted item from scanning
// the event table once per item.
constexpr char k0006EventIndexStateChecks[] = R"sql(
CREATE INDEX IF NOT EXISTS event_item ON event(item_id);
CREATE TRIGGER IF NOT EXISTS item_state_check_insert BEFORE INSERT ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
CREATE TRIGGER IF NOT EXISTS item_state_check_update BEFORE UPDATE OF state ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
CREATE TRIGGER IF NOT EXISTS queue_state_check_insert BEFORE INSERT ON index_queue
WHEN NEW.state NOT IN ('pending', 'running', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'index_queue.state 非法');
END;
CREATE TRIGGER IF NOT EXISTS queue_state_check_update BEFORE UPDATE OF state ON index_queue
WHEN NEW.state NOT IN ('pending', 'running', 'failed')
BEGIN
  SELECT RAISE(ABORT, 'index_queue.state 非法');
END;
)sql";

// The page count belongs to the content, not the item: copies share it, and an item's extra is
// rewritten at every reconciliation.
constexpr char k0007ContentPages[] = R"sql(
ALTER TABLE content ADD COLUMN pages INTEGER;
)sql";

constexpr char k0008ItemStateRestricted[] = R"sql(
DROP TRIGGER IF EXISTS item_state_check_insert;
DROP TRIGGER IF EXISTS item_state_check_update;
CREATE TRIGGER item_state_check_insert BEFORE INSERT ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported',
                       'restricted')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
CREATE TRIGGER item_state_check_update BEFORE UPDATE OF state ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported',
                       'restricted')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
)sql";

// A job can be postponed without counting a failure (a file that cannot be read yet).
constexpr char k0009QueueNotBefore[] = R"sql(
ALTER TABLE index_queue ADD COLUMN not_before INTEGER;
)sql";

// Chunk texts move into compressed blocks of up to 64 chunks; a packed chunk keeps the empty
// text, so chunk_fts rows are written by the code that stores chunks instead of by trigger.
// Rows written before this keep packed = 0 and are converted while the service is idle;
// chunk_unpacked covers only those and empties as they are converted. chunk_block is a row-id
// table: blocks of a few kilobytes would overflow into half-empty pages in a WITHOUT ROWID table.
constexpr char k0010ChunkBlock[] = R"sql(
ALTER TABLE chunk ADD COLUMN packed INTEGER NOT NULL DEFAULT 0;
CREATE TABLE chunk_block (
  id           INTEGER PRIMARY KEY,
  content_hash BLOB NOT NULL REFERENCES content(hash) ON DELETE CASCADE,
  first_seq    INTEGER NOT NULL,
  n            INTEGER NOT NULL,
  data         BLOB NOT NULL
);
CREATE UNIQUE INDEX chunk_block_seq ON chunk_block(content_hash, first_seq);
CREATE INDEX chunk_unpacked ON chunk(content_hash) WHERE packed = 0;
DROP TRIGGER IF EXISTS chunk_ai;
)sql";

constexpr char k0011ItemStateCloudOnly[] = R"sql(
DROP TRIGGER IF EXISTS item_state_check_insert;
DROP TRIGGER IF EXISTS item_state_check_update;
CREATE TRIGGER item_state_check_insert BEFORE INSERT ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported',
                       'restricted', 'cloud_only')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
CREATE TRIGGER item_state_check_update BEFORE UPDATE OF state ON item
WHEN NEW.state NOT IN ('ok', 'offline', 'too_large', 'extract_failed', 'needs_ocr', 'unsupported',
                       'restricted', 'cloud_only')
BEGIN
  SELECT RAISE(ABORT, 'item.state 非法');
END;
)sql";

constexpr Migration kMigrations[] = {
    {1, "0001_init", k0001Init},
    {2, "0002_pending_change", k0002PendingChange},
    {3, "0003_fts_cjk", k0003FtsCjk},
    {4, "0004_title_bigrams", k0004TitleBigrams},
    {5, "0005_item_source_level", k0005ItemSourceLevel},
    {6, "0006_event_index_state_checks", k0006EventIndexStateChecks},
    {7, "0007_content_pages", k0007ContentPages},
    {8, "0008_item_state_restricted", k0008ItemStateRestricted},
    {9, "0009_queue_not_before", k0009QueueNotBefore},
    {10, "0010_chunk_block", k0010ChunkBlock},
    {11, "0011_item_state_cloud_only", k0011ItemStateCloudOnly},
};
static_assert(std::size(kMigrations) == kSupportedVersion);

}  // namespace

std::span<const Migration> all() {
  return kMigrations;
}

}  // namespace tavo_core::store::migrations
