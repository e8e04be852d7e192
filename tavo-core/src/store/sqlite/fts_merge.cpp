#include "store/sqlite/fts_merge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/expected.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::sqlite::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tavo_core::store::sqlite";
constexpr auto kRetryAfter = std::chrono::seconds(30);

// Row ids in an FTS5 %_data table: the segment id above bit 37; below it the doclist-index flag,
// the height and the page number. Tombstone pages of segment s use the segment id s + 2^16.
constexpr std::int64_t kTombstoneSegids = std::int64_t{1} << 16;
constexpr std::int64_t kStructureRowid = 10;
constexpr std::int64_t kMaxSegid = 65535;

// The rows of segment `id` in %_data: its leaves and doclist indexes, then its tombstone pages.
struct RowRange {
  std::int64_t from;
  std::int64_t to;  // exclusive
};
RowRange page_rows(std::int64_t id) {
  return {id << kFtsSegidShift, (id + 1) << kFtsSegidShift};
}
RowRange tombstone_rows(std::int64_t id) {
  return page_rows(id + kTombstoneSegids);
}

StoreError corrupt(std::string_view what) {
  return StoreError::sqlite(SQLITE_CORRUPT, fmt::format("全文索引结构记录损坏：{}", what));
}

// SQLite's varint: big-endian groups of 7 bits with the high bit set on all but the last; a ninth
// byte, when reached, carries 8 bits.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::uint64_t, StoreError> varint() {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size()) return std::unexpected(corrupt("varint past the end"));
      const std::uint8_t b = bytes_[at_++];
      if (i == 8) return (v << 8) | b;
      v = (v << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) return v;
    }
    return v;
  }
  std::expected<std::int64_t, StoreError> small(std::uint64_t limit) {
    const std::uint64_t v = TAVO_TRY(varint());
    if (v > limit) return std::unexpected(corrupt("value out of range"));
    return static_cast<std::int64_t>(v);
  }
  bool take(std::span<const std::uint8_t> expected) {
    if (bytes_.size() - at_ < expected.size() ||
        !std::equal(expected.begin(), expected.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_))) {
      return false;
    }
    at_ += expected.size();
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

constexpr std::uint8_t kSecondForm[] = {0xff, 0x00, 0x00, 0x01};

std::expected<std::vector<std::uint8_t>, StoreError> read_structure_record(Connection& c,
                                                                           std::string_view table) {
  auto st =
      TAVO_TRY(c.prepare(fmt::format("SELECT block FROM {}_data WHERE id = {}", table, kStructureRowid)));
  if (!TAVO_TRY(st.step())) return std::unexpected(corrupt("no structure record"));
  const auto blob = st.blob(0);
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

// The scratch table: chunk_fts's own definition under another name. Only its index is used.
constexpr std::string_view kScratchTable = "merging";

std::expected<void, StoreError> create_scratch_file(const fs::path& scratch) {
  std::error_code ec;
  if (fs::symlink_status(scratch, ec).type() == fs::file_type::regular) fs::remove(scratch, ec);
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category()), scratch.string()));
  }
  ::close(fd);
  return {};
}

void remove_scratch_file(const fs::path& scratch) {
  std::error_code ec;
  if (fs::symlink_status(scratch, ec).type() == fs::file_type::regular) fs::remove(scratch, ec);
}

// The scratch file of one merge, attached to the merging connection as "scratch" while the
// segments are copied in and while the merged one is copied out; detached and removed whatever
// happens.
class Scratch {
 public:
  static std::expected<std::unique_ptr<Scratch>, StoreError> create(Connection& c, const fs::path& path) {
    TAVO_TRY(create_scratch_file(path));
    return std::unique_ptr<Scratch>(new Scratch(c, path));
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    detach();
    remove_scratch_file(path_);
  }

  std::expected<void, StoreError> attach() {
    auto st = TAVO_TRY(c_.prepare("ATTACH ?1 AS scratch"));
    TAVO_TRY(st.bind(1, path_.string()));
    TAVO_TRY(st.run());
    attached_ = true;
    return c_.exec("PRAGMA scratch.journal_mode = OFF; PRAGMA scratch.synchronous = OFF;");
  }
  void detach() {
    c_.rollback_if_open();
    if (attached_) (void)c_.exec("DETACH scratch");
    attached_ = false;
  }

  // FTS5's merge of everything in the scratch table into one segment. It runs on a connection of
  // its own: FTS5 keeps a table's structure record from one statement to the next on a connection
  // and would not see the one written by the copy.
  std::expected<void, StoreError> optimize() {
    detach();
    auto own = TAVO_TRY(Connection::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    return own.exec(fmt::format(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; INSERT INTO {0}({0}) VALUES ('optimize');",
        kScratchTable));
  }

 private:
  Scratch(Connection& c, fs::path path) : c_(c), path_(std::move(path)) {}
  Connection& c_;
  fs::path path_;
  bool attached_ = false;
};

// Copies the segments of `level` into the scratch table, in the caller's transaction (the one that
// read `level`, so both come from the same snapshot), and lists them there as its only level.
std::expected<void, StoreError> copy_in(Connection& c, const std::string& definition, const FtsLevel& level) {
  TAVO_TRY(c.exec(definition));
  // FTS5's own merge in the scratch table only runs when asked ('optimize').
  TAVO_TRY(c.exec(fmt::format("INSERT INTO scratch.{0}({0}, rank) VALUES ('automerge', 0);", kScratchTable)));
  for (const FtsSegment& seg : level.segments) {
    for (const RowRange r : {page_rows(seg.id), tombstone_rows(seg.id)}) {
      TAVO_TRY(c.execute(fmt::format("INSERT INTO scratch.{}_data(id, block)\n"
                                     "SELECT id, block FROM main.chunk_fts_data WHERE id >= ?1 AND id < ?2",
                                     kScratchTable),
                         r.from, r.to));
    }
    TAVO_TRY(c.execute(fmt::format("INSERT INTO scratch.{}_idx(segid, term, pgno)\n"
                                   "SELECT segid, term, pgno FROM main.chunk_fts_idx WHERE segid = ?1",
                                   kScratchTable),
                       seg.id));
  }
  FtsStructure s = TAVO_TRY(read_fts_structure(c, fmt::format("scratch.{}", kScratchTable)));
  if (!s.levels.empty()) return std::unexpected(corrupt("the new scratch table is not empty"));
  s.second_form = true;
  s.levels.push_back({0, level.segments});
  return write_fts_structure(c, fmt::format("scratch.{}", kScratchTable), s);
}

// Whether `level` of `now` still starts with `merged`, segment for segment.
bool still_there(const FtsStructure& now, std::size_t level, const FtsLevel& merged) {
  if (level >= now.levels.size()) return false;
  const FtsLevel& l = now.levels[level];
  if (l.merging != 0 || l.segments.size() < merged.segments.size()) return false;
  return std::equal(merged.segments.begin(), merged.segments.end(), l.segments.begin());
}

// Puts the scratch table's merged segment (if any row survived the merge) in place of `merged`,
// in the writer's transaction `w`; the merged segment's rows are read through `c`.
std::expected<bool, StoreError> swap_in(Connection& w, Connection& c, std::size_t level,
                                        const FtsLevel& merged, const std::optional<FtsSegment>& out) {
  FtsStructure now = TAVO_TRY(read_fts_structure(w, "main.chunk_fts"));
  if (!still_there(now, level, merged)) return false;
  // The merged segment goes where its rows' age puts it on the next level: after the segments
  // written before them, before any written since (FTS5 moves a new segment up a level when it is
  // as large as those there). Origins grow with every flush, so they give that order.
  if (level + 1 == now.levels.size()) now.levels.emplace_back();
  FtsLevel& next = now.levels[level + 1];
  std::size_t place = next.segments.size();
  if (out) {
    place = static_cast<std::size_t>(
        std::find_if(next.segments.begin(), next.segments.end(),
                     [&](const FtsSegment& seg) { return seg.origin1 > out->origin2; }) -
        next.segments.begin());
    if (place < next.merging) return false;
  }
  for (const FtsSegment& seg : merged.segments) {
    for (const RowRange r : {page_rows(seg.id), tombstone_rows(seg.id)}) {
      TAVO_TRY(w.execute("DELETE FROM main.chunk_fts_data WHERE id >= ?1 AND id < ?2", r.from, r.to));
    }
    TAVO_TRY(w.execute("DELETE FROM main.chunk_fts_idx WHERE segid = ?1", seg.id));
  }
  FtsLevel& l = now.levels[level];
  l.segments.erase(l.segments.begin(),
                   l.segments.begin() + static_cast<std::ptrdiff_t>(merged.segments.size()));
  if (out) {
    const auto id = free_fts_segid(now);
    if (!id) return std::unexpected(corrupt("no free segment id"));
    const RowRange from = page_rows(out->id);
    const std::int64_t shift = (*id - out->id) * (std::int64_t{1} << kFtsSegidShift);
    {
      auto insert = TAVO_TRY(w.cached("INSERT INTO main.chunk_fts_data(id, block) VALUES (?1, ?2)"));
      auto rows = TAVO_TRY(c.prepare(
          fmt::format("SELECT id, block FROM scratch.{}_data WHERE id >= ?1 AND id < ?2", kScratchTable)));
      TAVO_TRY(rows.bind_all(from.from, from.to));
      TAVO_TRY(rows.each_row([&](Statement& row) -> std::expected<void, StoreError> {
        TAVO_TRY(insert.bind_all(row.int64(0) + shift, Blob{row.blob(1)}));
        TAVO_TRY(insert.run());
        insert.reset();
        return {};
      }));
    }
    {
      auto insert =
          TAVO_TRY(w.cached("INSERT INTO main.chunk_fts_idx(segid, term, pgno) VALUES (?1, ?2, ?3)"));
      auto rows = TAVO_TRY(c.prepare(fmt::format(
          "SELECT term, pgno FROM scratch.{}_idx WHERE segid = ?1 ORDER BY term", kScratchTable)));
      TAVO_TRY(rows.bind(1, out->id));
      TAVO_TRY(rows.each_row([&](Statement& row) -> std::expected<void, StoreError> {
        TAVO_TRY(insert.bind_all(*id, Blob{row.blob(0)}, row.int64(1)));
        TAVO_TRY(insert.run());
        insert.reset();
        return {};
      }));
    }
    FtsSegment placed = *out;
    placed.id = *id;
    next.segments.insert(next.segments.begin() + static_cast<std::ptrdiff_t>(place), placed);
  }
  // A top level left empty goes.
  while (!now.levels.empty() && now.levels.back().segments.empty() && now.levels.back().merging == 0) {
    now.levels.pop_back();
  }
  TAVO_TRY(write_fts_structure(w, "main.chunk_fts", now));
  TAVO_TRY(reread_fts_structure(w));
  return true;
}

}  // namespace

std::expected<FtsStructure, StoreError> decode_fts_structure(std::span<const std::uint8_t> record) {
  if (record.size() < 4) return std::unexpected(corrupt("too short"));
  FtsStructure s;
  s.cookie = (std::uint32_t{record[0]} << 24) | (std::uint32_t{record[1]} << 16) |
             (std::uint32_t{record[2]} << 8) | std::uint32_t{record[3]};
  Reader r(record.subspan(4));
  s.second_form = r.take(kSecondForm);
  const auto levels = TAVO_TRY(r.small(64));
  auto segments_left = TAVO_TRY(r.small(2000));
  s.write_counter = TAVO_TRY(r.varint());
  s.levels.resize(static_cast<std::size_t>(levels));
  for (FtsLevel& l : s.levels) {
    l.merging = TAVO_TRY(r.varint());
    const auto n = TAVO_TRY(r.small(static_cast<std::uint64_t>(segments_left)));
    if (l.merging > static_cast<std::uint64_t>(n))
      return std::unexpected(corrupt("merge larger than its level"));
    segments_left -= n;
    l.segments.resize(static_cast<std::size_t>(n));
    for (FtsSegment& seg : l.segments) {
      seg.id = TAVO_TRY(r.small(kMaxSegid));
      seg.first_page = TAVO_TRY(r.small(INT32_MAX));
      seg.last_page = TAVO_TRY(r.small(INT32_MAX));
      if (seg.id == 0 || seg.last_page < seg.first_page) return std::unexpected(corrupt("bad segment"));
      if (s.second_form) {
        seg.origin1 = TAVO_TRY(r.varint());
        seg.origin2 = TAVO_TRY(r.varint());
        seg.tombstone_pages = TAVO_TRY(r.varint());
        seg.tombstone_entries = TAVO_TRY(r.varint());
        seg.entries = TAVO_TRY(r.varint());
      }
    }
  }
  if (segments_left != 0) return std::unexpected(corrupt("segment count"));
  return s;
}

std::vector<std::uint8_t> encode_fts_structure(const FtsStructure& s) {
  std::vector<std::uint8_t> out;
  out.reserve(32 + 16 * s.levels.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(s.cookie >> shift));
  if (s.second_form) out.insert(out.end(), std::begin(kSecondForm), std::end(kSecondForm));
  std::uint64_t segments = 0;
  for (const FtsLevel& l : s.levels) segments += l.segments.size();
  append_varint(out, s.levels.size());
  append_varint(out, segments);
  append_varint(out, s.write_counter);
  for (const FtsLevel& l : s.levels) {
    append_varint(out, l.merging);
    append_varint(out, l.segments.size());
    for (const FtsSegment& seg : l.segments) {
      append_varint(out, static_cast<std::uint64_t>(seg.id));
      append_varint(out, static_cast<std::uint64_t>(seg.first_page));
      append_varint(out, static_cast<std::uint64_t>(seg.last_page));
      if (s.second_form) {
        append_varint(out, seg.origin1);
        append_varint(out, seg.origin2);
        append_varint(out, seg.tombstone_pages);
        append_varint(out, seg.tombstone_entries);
        append_varint(out, seg.entries);
      }
    }
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, StoreError> decode_varints(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint64_t> out;
  Reader r(bytes);
  while (r.left() > 0) out.push_back(TAVO_TRY(r.varint()));
  return out;
}

std::expected<FtsStructure, StoreError> read_fts_structure(Connection& c, std::string_view table) {
  const auto record = TAVO_TRY(read_structure_record(c, table));
  return decode_fts_structure(record);
}

std::expected<void, StoreError> write_fts_structure(Connection& c, std::string_view table,
                                                    const FtsStructure& s) {
  const auto record = encode_fts_structure(s);
  auto st =
      TAVO_TRY(c.prepare(fmt::format("UPDATE {}_data SET block = ?1 WHERE id = {}", table, kStructureRowid)));
  TAVO_TRY(st.bind(1, Blob{record}));
  if (TAVO_TRY(st.run()) != 1) return std::unexpected(corrupt("no structure record"));
  return {};
}

std::optional<std::int64_t> free_fts_segid(const FtsStructure& s) {
  std::set<std::int64_t> used;
  for (const FtsLevel& l : s.levels) {
    for (const FtsSegment& seg : l.segments) used.insert(seg.id);
  }
  for (std::int64_t id = 1; id <= kMaxSegid; ++id) {
    if (!used.contains(id)) return id;
  }
  return std::nullopt;
}

std::expected<void, StoreError> reread_fts_structure(Connection& w) {
  return w.exec(
      "SAVEPOINT fts_structure_reread; DELETE FROM main.chunk_fts WHERE rowid = -1;"
      "ROLLBACK TO fts_structure_reread; RELEASE fts_structure_reread;");
}

std::optional<std::size_t> level_due(const FtsStructure& s) {
  for (std::size_t i = 0; i < s.levels.size(); ++i) {
    if (s.levels[i].merging == 0 && s.levels[i].segments.size() >= kMergeAt) return i;
  }
  return std::nullopt;
}

std::expected<bool, StoreError> merge_one_level(Connection& c, const fs::path& scratch_path,
                                                const WithWriter& with_writer,
                                                const std::function<void()>& before_swap,
                                                std::stop_token stop) {
  // Which level is due, and the table's definition for the scratch copy.
  std::size_t level = 0;
  FtsLevel merged;
  std::string definition;
  {
    auto due = c.read_transaction([&](Connection&) -> std::expected<bool, StoreError> {
      const FtsStructure s = TAVO_TRY(read_fts_structure(c, "main.chunk_fts"));
      if (!s.second_form) return false;  // not the table this store creates
      const auto at = level_due(s);
      if (!at) return false;
      level = *at;
      merged = s.levels[level];
      definition = TAVO_TRY(c.query_value<std::string>(
          "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = 'chunk_fts'"));
      return true;
    });
    if (!due || !*due) return due;
  }
  const std::string prefix = "CREATE VIRTUAL TABLE chunk_fts";
  if (!definition.starts_with(prefix)) return std::unexpected(corrupt("unexpected definition"));
  definition =
      fmt::format("CREATE VIRTUAL TABLE scratch.{}{};", kScratchTable, definition.substr(prefix.size()));

  // The segments, copied from one snapshot of the store (the level is read again in it).
  auto scratch = TAVO_TRY(Scratch::create(c, scratch_path));
  TAVO_TRY(scratch->attach());
  auto copied = c.read_transaction([&](Connection&) -> std::expected<bool, StoreError> {
    const FtsStructure now = TAVO_TRY(read_fts_structure(c, "main.chunk_fts"));
    if (!still_there(now, level, merged)) return false;
    TAVO_TRY(copy_in(c, definition, merged));
    return true;
  });
  if (!copied || !*copied) return copied;
  if (stop.stop_requested()) return false;

  TAVO_TRY(scratch->optimize());
  TAVO_TRY(scratch->attach());
  const FtsStructure built = TAVO_TRY(read_fts_structure(c, fmt::format("scratch.{}", kScratchTable)));
  std::optional<FtsSegment> out;
  for (const FtsLevel& l : built.levels) {
    for (const FtsSegment& seg : l.segments) {
      if (out) return std::unexpected(corrupt("the merge left more than one segment"));
      out = seg;
    }
  }
  if (out && out->tombstone_pages != 0) return std::unexpected(corrupt("the merged segment has tombstones"));
  if (before_swap) before_swap();
  if (stop.stop_requested()) return false;
  bool swapped = false;
  TAVO_TRY(with_writer([&](Connection& w) -> std::expected<void, StoreError> {
    swapped = TAVO_TRY(swap_in(w, c, level, merged, out));
    return {};
  }));
  return swapped;
}

FtsMerger::FtsMerger(fs::path store, WithWriter with_writer)
    : store_(std::move(store)),
      scratch_(fs::path(store_) += "-chunk_fts_merge"),
      with_writer_(std::move(with_writer)) {}

FtsMerger::~FtsMerger() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void FtsMerger::wake() {
  std::lock_guard lock(mutex_);
  due_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    } catch (const std::system_error& e) {
      tavo_platform::log::warn(kTarget, "全文索引合并线程无法启动", {{"error", e.what()}});
    }
  } else {
    cv_.notify_one();
  }
}

void FtsMerger::set_before_swap(std::function<void()> hook) {
  std::lock_guard lock(merging_);
  before_swap_ = std::move(hook);
}

std::expected<std::uint64_t, StoreError> FtsMerger::merge_now() {
  return merge_all({});
}

std::expected<std::uint64_t, StoreError> FtsMerger::merge_all(std::stop_token stop) {
  std::lock_guard lock(merging_);
  if (!conn_) {
    auto opened = TAVO_TRY(Connection::open(store_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    // The writer's checkpointer copies the log; the merges' commits only add to it.
    TAVO_TRY(
        opened.exec("PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;"
                    "PRAGMA cache_size = -8192; PRAGMA temp_store = FILE;"));
    conn_ = std::make_unique<Connection>(std::move(opened));
  }
  std::uint64_t merges = 0;
  // A merge dropped because its segments changed is made again from a new snapshot, a few times.
  int dropped = 0;
  while (!stop.stop_requested()) {
    auto made = merge_one_level(*conn_, scratch_, with_writer_, before_swap_, stop);
    if (!made) {
      conn_->rollback_if_open();
      return std::unexpected(std::move(made.error()));
    }
    if (*made) {
      ++merges;
      continue;
    }
    // Nothing due, or a dropped merge: look again only if a level is due and the budget allows.
    auto s = conn_->read_transaction([](Connection& c) { return read_fts_structure(c, "main.chunk_fts"); });
    if (!s || !level_due(*s) || ++dropped > 3) break;
  }
  return merges;
}

void FtsMerger::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, stop, [&] { return due_; });
      if (stop.stop_requested()) return;
      due_ = false;
    }
    std::optional<std::string> failed;
    try {
      if (auto merged = merge_all(stop); !merged) failed = merged.error().message();
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (failed) {
      // FTS5's crisis merges keep the levels bounded meanwhile; try again after a pause.
      tavo_platform::log::warn(kTarget, "全文索引合并失败", {{"error", *failed}});
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, stop, kRetryAfter, [] { return false; });
    }
  }
}

}  // namespace tavo_core::store::sqlite::detail
