// The persistent job queue (table index_queue).
//
// Jobs live only in the database: workers, the scheduler and start-up exchange work through this
// table and nothing else. Every state change is one short IMMEDIATE transaction on the writer (a
// claim may share its transaction with other threads' claims and level-1 results: the group commit
// of store.cpp), and a claim selects and marks its jobs in one UPDATE … RETURNING statement, so two
// workers can never be handed the same job. RETURNING yields rows in no defined order; the claim sorts its
// result afterwards, outside the writer, into the order of the statement's own subquery.
#include <algorithm>
#include <compare>
#include <limits>
#include <string>

#include "store/sqlite/level1_batch.hpp"
#include "store/sqlite/queue_sql.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_core::store::sqlite {
namespace {

constexpr std::size_t kEnqueueBatch = 5000;

// The limit is written "+?3": SQLite plans a bare "LIMIT ?3" with the value bound at the time, and
// then prepares the statement again whenever the parameter is bound, which made every claim (one
// per level-1 job, on the writer) compile its statement anew.
constexpr std::string_view kClaim =
    "UPDATE index_queue SET state = 'running', started_at = ?1, not_before = NULL\n"
    "WHERE id IN (\n"
    "SELECT id FROM index_queue\n"
    "WHERE state = 'pending' AND target_level = ?2\n"
    "AND (not_before IS NULL OR not_before <= ?1)\n"
    "ORDER BY priority DESC, enqueued_at, id\n"
    "LIMIT +?3)\n"
    "RETURNING id, item_id, target_level, priority, attempts, enqueued_at";

// The failure bookkeeping of `fail` and `recover_interrupted`: count the attempt, keep the error
// text, and fail for good when the count reaches 3 (recover_interrupted's item update tests the
// same limit); every CASE sees the attempts the row had before.
constexpr std::string_view kFailSet =
    "UPDATE index_queue SET\n"
    "attempts = attempts + 1,\n"
    "last_error = ?1,\n"
    "started_at = NULL,\n"
    "state = CASE WHEN attempts + 1 >= 3 THEN 'failed' ELSE 'pending' END\n";

std::expected<model::QueueEntry, StoreError> read_entry(const Statement& st) {
  const std::int64_t level = st.int64(2);
  const std::int64_t attempts = st.int64(4);
  if (level < 0 || level > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(
        sqlite_error(1, "index_queue.target_level out of range: " + std::to_string(level)));
  }
  if (attempts < 0 || attempts > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(sqlite_error(1, "index_queue.attempts out of range: " + std::to_string(attempts)));
  }
  return model::QueueEntry{st.int64(0),
                           st.int64(1),
                           static_cast<std::uint8_t>(level),
                           st.real(3),
                           static_cast<std::uint32_t>(attempts),
                           st.int64(5)};
}

// Claim order: priority descending under IEEE totalOrder (so -0.0 sorts below +0.0 and NaNs have
// a place), then enqueued_at, then id.
bool claims_before(const model::QueueEntry& a, const model::QueueEntry& b) {
  const auto p = std::strong_order(b.priority, a.priority);
  if (p != 0) return p < 0;
  if (a.enqueued_at != b.enqueued_at) return a.enqueued_at < b.enqueued_at;
  return a.id < b.id;
}

std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > max ? max : v);
}

}  // namespace

std::expected<void, StoreError> SqliteStore::enqueue(std::int64_t item_id, std::uint8_t target_level,
                                                     double priority) const {
  const std::tuple<std::int64_t, std::uint8_t, double> job{item_id, target_level, priority};
  return enqueue_many(std::span(&job, 1));
}

std::expected<void, StoreError> SqliteStore::enqueue_many(
    std::span<const std::tuple<std::int64_t, std::uint8_t, double>> jobs) const {
  if (jobs.empty()) return {};
  const std::int64_t now = clock().now();
  for (std::size_t from = 0; from < jobs.size(); from += kEnqueueBatch) {
    const auto batch = jobs.subspan(from, std::min(kEnqueueBatch, jobs.size() - from));
    auto done = write([&](Connection& c) -> std::expected<void, StoreError> {
      for (const auto& [item_id, level, priority] : batch) {
        TAVO_TRY(c.execute(kUpsertJob, item_id, static_cast<std::int64_t>(level), priority, now));
      }
      return {};
    });
    if (!done) return done;
  }
  return {};
}

namespace detail {
std::expected<std::vector<model::QueueEntry>, StoreError> claim_jobs(Connection& c, std::uint8_t level,
                                                                     std::uint64_t limit, std::int64_t now) {
  auto st = TAVO_TRY(c.cached_bound(kClaim, now, static_cast<std::int64_t>(level), clamp_to_i64(limit)));
  std::vector<model::QueueEntry> out;
  TAVO_TRY(st.each_row([&](Statement& row) -> std::expected<void, StoreError> {
    auto entry = TAVO_TRY(read_entry(row));
    out.push_back(entry);
    return {};
  }));
  return out;
}

std::vector<model::QueueEntry> in_claim_order(std::vector<model::QueueEntry> claimed) {
  std::stable_sort(claimed.begin(), claimed.end(), claims_before);
  return claimed;
}
}  // namespace detail

std::expected<std::vector<model::QueueEntry>, StoreError> SqliteStore::claim(std::uint8_t target_level,
                                                                             std::uint64_t limit) const {
  detail::ClaimRequest request{target_level, limit, clock().now(), {}};
  detail::GroupSlot mine;
  mine.claim = &request;
  join_group(mine);
  if (!*mine.claim_outcome) return std::unexpected(std::move(mine.claim_outcome->error()));
  return detail::in_claim_order(std::move(request.claimed));
}

std::expected<void, StoreError> SqliteStore::complete(std::int64_t job_id) const {
  return write([&](Connection& c) -> std::expected<void, StoreError> {
    TAVO_TRY(c.execute("DELETE FROM index_queue WHERE id = ?1", job_id));
    return {};
  });
}

namespace {
// One uncached statement with the arguments bound; the number of rows it changed.
template <typename... Args>
std::expected<std::int64_t, StoreError> run_fresh(Connection& c, std::string_view sql, const Args&... args) {
  auto st = TAVO_TRY(c.prepare(sql));
  TAVO_TRY(st.bind_all(args...));
  return st.run();
}

std::expected<void, StoreError> ignore_count(std::expected<std::int64_t, StoreError> r) {
  TAVO_TRY(std::move(r));
  return {};
}
}  // namespace

std::expected<void, StoreError> SqliteStore::fail(std::int64_t job_id, std::string_view error) const {
  return write([&](Connection& c) {
    return ignore_count(run_fresh(c, std::string(kFailSet) + "WHERE id = ?2", error, job_id));
  });
}

std::expected<void, StoreError> SqliteStore::defer(std::int64_t job_id, std::int64_t delay_seconds) const {
  const std::int64_t now = clock().now();
  return write([&](Connection& c) {
    return ignore_count(
        run_fresh(c,
                  "UPDATE index_queue SET state = 'pending', started_at = NULL, not_before = ?2\n"
                  "WHERE id = ?1",
                  job_id, now + delay_seconds));
  });
}

std::expected<void, StoreError> SqliteStore::release(std::int64_t job_id) const {
  return write([&](Connection& c) { return ignore_count(run_fresh(c, kReleaseJob, job_id)); });
}

std::expected<std::uint64_t, StoreError> SqliteStore::release_stale(std::int64_t max_age_seconds) const {
  const std::int64_t cutoff = clock().now() - max_age_seconds;
  return write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    auto n = TAVO_TRY(run_fresh(c,
                                "UPDATE index_queue SET state = 'pending', started_at = NULL\n"
                                "WHERE state = 'running' AND started_at < ?1",
                                cutoff));
    return static_cast<std::uint64_t>(n);
  });
}

std::expected<std::uint64_t, StoreError> SqliteStore::recover_interrupted() const {
  return write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
    // Items first: once the second statement has run, no job is running any more.
    TAVO_TRY(run_fresh(c,
                       "UPDATE item SET state = 'extract_failed'\n"
                       "WHERE state = 'ok' AND id IN (\n"
                       "SELECT item_id FROM index_queue\n"
                       "WHERE state = 'running' AND target_level = 1 AND attempts + 1 >= 3)"));
    auto jobs = TAVO_TRY(run_fresh(c, std::string(kFailSet) + "WHERE state = 'running'", "进程中断"));
    return static_cast<std::uint64_t>(jobs);
  });
}

std::expected<std::int64_t, StoreError> SqliteStore::active_count(std::uint8_t target_level) const {
  return read([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
    return c.query_value<std::int64_t>(
        "SELECT count(*) FROM index_queue WHERE target_level = ?1 AND state IN ('pending', 'running')",
        static_cast<std::int64_t>(target_level));
  });
}

}  // namespace tavo_core::store::sqlite
