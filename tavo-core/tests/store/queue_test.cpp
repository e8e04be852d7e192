// The job queue: claim order and levels, the not_before boundary, failing for good and revival,
// crash recovery, stale jobs, and claims from several threads at once.
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "item_rows_support.hpp"
#include "tavo_core/store/queue_store.hpp"

namespace {

using namespace store_test;
using tavo_core::clock::ManualClock;
using tavo_core::model::QueueEntry;
using Job = std::tuple<std::int64_t, std::uint8_t, double>;
// Compilation stops here if SqliteStore no longer meets the QueueStore concept, before any test
// runs.
static_assert(tavo_core::store::QueueStore<SqliteStore>);

// Each test gets a fresh database on a clock that moves only when the test sets it, so expected
// times are exact numbers counted from 1000. Member order matters: the store's initializer uses
// dir and clock, and source needs the open store. Destruction runs in reverse, so the store is
// gone before its directory.
struct QueueFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
  SqliteStore store = unwrap(SqliteStore::open_with_clock(dir / "tavo.db", clock));
  std::int64_t source = add_source(store);

  QueueFixture() { add_numbered_items(store, source, 20); }  // item ids 1 … 20

  struct Row {
    std::string state;
    std::int64_t attempts;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> started_at, not_before;
    std::int64_t enqueued_at;
    double priority;
  };
  // Reads the stored job straight from index_queue, so a test can check columns such as state,
  // started_at and not_before without claiming the job and thereby changing it.
  Row row(std::int64_t item, int level) {
    return unwrap(store.read([&](Connection& c) -> std::expected<Row, StoreError> {
      auto st = c.prepare(
          "SELECT state, attempts, last_error, started_at, not_before, enqueued_at, priority FROM index_queue"
          " WHERE item_id = ?1 AND target_level = ?2");
      if (auto b = st->bind_all(item, level); !b) return std::unexpected(b.error());
      auto has = st->step();
      // A job that does not exist is reported as an error, so it can't be mistaken for a row with
      // empty fields.
      if (!has || !*has) return std::unexpected(StoreError::not_found("job"));
      return Row{st->text(0),
                 st->int64(1),
                 st->get<std::optional<std::string>>(2),
                 st->get<std::optional<std::int64_t>>(3),
                 st->get<std::optional<std::int64_t>>(4),
                 st->int64(5),
                 st->real(6)};
    }));
  }
  // Claims for real: the returned jobs are running afterwards. Items stay in the order claim gave
  // them, so comparing with a vector checks the order as well as the membership.
  std::vector<std::int64_t> claimed_items(std::uint8_t level, std::uint64_t limit) {
    std::vector<std::int64_t> out;
    for (const QueueEntry& e : unwrap(store.claim(level, limit))) out.push_back(e.item_id);
    return out;
  }
  // Finds the job id by its item and level, for tests that need the id without claiming the job
  // first.
  std::int64_t job_of(std::int64_t item, int level) {
    return writer_value<std::int64_t>(
        store,
        fmt::format("SELECT id FROM index_queue WHERE item_id = {} AND target_level = {}", item, level));
  }
};

TEST_F(QueueFixture, ClaimsBestFirstWithinOneLevel) {
  clock->set(90);
  ok(store.enqueue(3, 1, 0.5));  // older
  clock->set(100);
  // Each job is item, level, priority. Level 1 should come out as 2 (0.9), 3 (0.5, queued at 90),
  // 1 and 5 (0.5, queued at 100), then 6 (-1.0). Item 4 has the highest priority of all, so it
  // would come first if claim ignored the level.
  std::vector<Job> jobs{{1, 1, 0.5}, {2, 1, 0.9}, {5, 1, 0.5}, {4, 2, 50.0}, {6, 1, -1.0}};
  ok(store.enqueue_many(jobs));

  // A limit of zero must return nothing and also leave the best job pending.
  EXPECT_TRUE(unwrap(store.claim(1, 0)).empty());
  EXPECT_EQ(row(2, 1).state, "pending");

  auto first = unwrap(store.claim(1, 3));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].item_id, 2);  // highest priority
  EXPECT_EQ(first[1].item_id, 3);  // equal priority: the older job
  EXPECT_EQ(first[2].item_id, 1);  // equal priority and time: the lower id
  EXPECT_EQ(first[2].enqueued_at, 100);
  EXPECT_EQ(first[2].attempts, 0u);
  EXPECT_EQ(first[2].target_level, 1);
  EXPECT_DOUBLE_EQ(first[2].priority, 0.5);
  EXPECT_EQ(row(2, 1).state, "running");
  EXPECT_EQ(row(2, 1).started_at, 100);

  EXPECT_EQ(claimed_items(1, 10), (std::vector<std::int64_t>{5, 6}));  // never the level-2 job
  EXPECT_TRUE(claimed_items(1, 10).empty());
  EXPECT_EQ(claimed_items(2, 10), (std::vector<std::int64_t>{4}));
}

// Claims with different limits keep using the one prepared statement: SQLite prepares a
// statement again when a parameter its plan was built from is bound anew.
TEST_F(QueueFixture, ClaimsDoNotPrepareTheirStatementAgain) {
  std::vector<Job> jobs;
  // Six jobs are exactly what the three claims below use up: 1 + 2 + 3. Each limit differs, so the
  // limit parameter is bound to a new value every time.
  for (std::int64_t item = 1; item <= 6; ++item) jobs.emplace_back(item, 1, 0.5);
  ok(store.enqueue_many(jobs));
  EXPECT_EQ(claimed_items(1, 1).size(), 1u);
  EXPECT_EQ(claimed_items(1, 2).size(), 2u);
  EXPECT_EQ(claimed_items(1, 3).size(), 3u);
  // Prepared statements belong to one connection, so the search runs inside write to see those of
  // the writing connection.
  const auto reprepared = unwrap(store.write([](Connection& c) -> std::expected<int, StoreError> {
    // Starting at -1 separates "statement not found" from "found and never prepared again", which
    // gives 0.
    int n = -1;
    for (sqlite3_stmt* st = sqlite3_next_stmt(c.handle(), nullptr); st;
         st = sqlite3_next_stmt(c.handle(), st)) {
      // The claim statement is recognised by how its SQL text begins, so rewording that SQL makes
      // the test fail with -1 until this prefix is changed too.
      if (std::string_view(sqlite3_sql(st)).starts_with("UPDATE index_queue SET state = 'running'"))
        n = std::max(n, sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0));
    }
    return n;
  }));
  EXPECT_EQ(reprepared, 0);  // -1: the claim statement is no longer cached
}

// Item 1 is running and item 2 pending when both are enqueued again at 2000. Both must keep their
// row and their old times, and take only the new priority.
TEST_F(QueueFixture, EnqueueAgainKeepsOneRowAndOnlyRefreshesPriority) {
  ok(store.enqueue(1, 1, 0.1));
  ok(store.enqueue(2, 1, 0.1));
  ASSERT_EQ(claimed_items(1, 1), (std::vector<std::int64_t>{1}));
  clock->set(2000);
  ok(store.enqueue(1, 1, 0.7));  // running: stays running, keeps its claim time
  ok(store.enqueue(2, 1, 0.8));
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM index_queue"), 2);
  const Row running = row(1, 1);
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.started_at, 1000);
  EXPECT_DOUBLE_EQ(running.priority, 0.7);
  EXPECT_EQ(row(2, 1).enqueued_at, 1000);
  EXPECT_DOUBLE_EQ(row(2, 1).priority, 0.8);
  // Running and pending jobs both count as active, one of each here.
  EXPECT_EQ(unwrap(store.active_count(1)), 2);
}

TEST_F(QueueFixture, DeferredJobIsClaimableExactlyAtNotBefore) {
  ok(store.enqueue(1, 1, 1.0));
  const std::int64_t job = unwrap(store.claim(1, 1)).at(0).id;
  // A first failure puts the job back in the queue with its attempt counted, which gives the
  // deferral an attempt count and an error text to preserve.
  ok(store.fail(job, "busy"));
  ok(store.defer(job, 30));
  Row r = row(1, 1);
  EXPECT_EQ(r.state, "pending");
  EXPECT_EQ(r.not_before, 1030);
  EXPECT_EQ(r.attempts, 1);  // a deferral is not a failure
  EXPECT_EQ(r.last_error, "busy");

  // The deferral of 30 s made at 1000 ends at 1030: one second earlier the job is still held back,
  // and at 1030 itself it can be claimed.
  clock->set(1029);
  EXPECT_TRUE(claimed_items(1, 5).empty());
  clock->set(1030);
  EXPECT_EQ(claimed_items(1, 5), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(row(1, 1).not_before, std::nullopt);

  // Enqueueing again makes a deferred job claimable at once.
  ok(store.defer(job, 600));
  // The clock still stands at 1030 and the deferral runs to 1630, so the claim below succeeds only
  // if enqueueing lifted it.
  ok(store.enqueue(1, 1, 1.0));
  EXPECT_EQ(claimed_items(1, 5), (std::vector<std::int64_t>{1}));
}

TEST_F(QueueFixture, ThirdFailureIsFinalUntilEnqueuedAgain) {
  ok(store.enqueue(7, 1, 1.0));
  const std::int64_t job = job_of(7, 1);
  for (int i = 1; i <= 3; ++i) {
    // The clock does not move in this loop, so a failed job with attempts left must be claimable
    // again at once.
    ASSERT_EQ(unwrap(store.claim(1, 1)).size(), 1u) << i;
    ok(store.fail(job, "boom " + std::to_string(i)));
    EXPECT_EQ(row(7, 1).attempts, i);
  }
  Row failed = row(7, 1);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.last_error, "boom 3");
  EXPECT_EQ(failed.started_at, std::nullopt);
  EXPECT_TRUE(unwrap(store.claim(1, 5)).empty());
  EXPECT_EQ(unwrap(store.active_count(1)), 0);

  clock->set(5000);
  ok(store.enqueue(7, 1, 2.0));
  Row revived = row(7, 1);
  EXPECT_EQ(revived.state, "pending");
  EXPECT_EQ(revived.attempts, 0);
  EXPECT_EQ(revived.last_error, std::nullopt);
  EXPECT_EQ(revived.enqueued_at, 5000);
  auto again = unwrap(store.claim(1, 5));
  ASSERT_EQ(again.size(), 1u);
  // Revival reuses the failed row, so the job id stays the same.
  EXPECT_EQ(again[0].id, job);
}

// Every call that takes a job id succeeds on an unknown one, so a caller can't tell from the
// result whether a job was there.
TEST_F(QueueFixture, MissingJobIdsChangeNothing) {
  ok(store.enqueue(1, 1, 1.0));
  ok(store.complete(999));
  ok(store.fail(999, "x"));
  ok(store.defer(999, 5));
  ok(store.release(999));
  EXPECT_EQ(row(1, 1).state, "pending");
  // Completing deletes the row instead of marking it, and works on a job that was never claimed.
  ok(store.complete(job_of(1, 1)));
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM index_queue"), 0);
}

TEST_F(QueueFixture, RecoverInterruptedFailsRunningJobsAndMarksHopelessExtractions) {
  // (item, level, attempts before the crash, item state before)
  struct Case {
    std::int64_t item;
    int level;
    int attempts;
    const char* item_state;
    const char* job_after;
    int attempts_after;
    const char* item_after;
  };
  // An interruption counts as one failed attempt: 2 + 1 reaches the limit of 3 and the job fails
  // for good, while 0 + 1 leaves it pending for another try.
  const Case cases[] = {
      {1, 1, 2, "ok", "failed", 3, "extract_failed"},  // level 1 failing for good
      {2, 2, 2, "ok", "failed", 3, "ok"},              // level 2: the item is left alone
      {3, 1, 0, "ok", "pending", 1, "ok"},             // retried later
      {4, 1, 2, "offline", "failed", 3, "offline"},    // only "ok" items change
  };
  for (const Case& c : cases) {
    writer_exec(store, fmt::format("UPDATE item SET state = '{}' WHERE id = {}", c.item_state, c.item));
    // The running rows are written directly, as a crashed process would leave them, with chosen
    // attempt counts.
    writer_exec(store,
                fmt::format("INSERT INTO index_queue(item_id, target_level, priority, state, attempts, "
                            "enqueued_at, started_at) VALUES ({}, {}, 1, 'running', {}, 0, 10)",
                            c.item, c.level, c.attempts));
  }
  ok(store.enqueue(5, 1, 1.0));  // pending: untouched

  // The result counts all the running jobs found, both those queued again and those that failed
  // for good.
  EXPECT_EQ(unwrap(store.recover_interrupted()), 4u);
  for (const Case& c : cases) {
    const Row r = row(c.item, c.level);
    EXPECT_EQ(r.state, c.job_after) << c.item;
    EXPECT_EQ(r.attempts, c.attempts_after) << c.item;
    EXPECT_EQ(r.last_error, "进程中断") << c.item;
    EXPECT_EQ(r.started_at, std::nullopt) << c.item;
    EXPECT_EQ(writer_value<std::string>(store, fmt::format("SELECT state FROM item WHERE id = {}", c.item)),
              c.item_after);
  }
  EXPECT_EQ(row(5, 1).attempts, 0);
  EXPECT_EQ(row(5, 1).last_error, std::nullopt);
  // Nothing is left running, so a second recovery finds no jobs and adds no further attempts.
  EXPECT_EQ(unwrap(store.recover_interrupted()), 0u);
}

TEST_F(QueueFixture, ReleaseStaleTakesOnlyJobsOlderThanTheAge) {
  ok(store.enqueue_many(std::vector<Job>{{1, 1, 2.0}, {2, 1, 1.0}}));
  clock->set(1000);
  ASSERT_EQ(claimed_items(1, 1), (std::vector<std::int64_t>{1}));
  clock->set(1001);
  ASSERT_EQ(claimed_items(1, 1), (std::vector<std::int64_t>{2}));

  clock->set(1601);  // job 1 started 601 s ago, job 2 exactly 600 s ago
  // The age must be exceeded, not just reached: 601 s is released and 600 s is not.
  EXPECT_EQ(unwrap(store.release_stale(600)), 1u);
  EXPECT_EQ(row(1, 1).state, "pending");
  EXPECT_EQ(row(1, 1).started_at, std::nullopt);
  // Unlike recovery after a crash, releasing a stale job does not use up an attempt.
  EXPECT_EQ(row(1, 1).attempts, 0);
  EXPECT_EQ(row(2, 1).state, "running");
  EXPECT_EQ(unwrap(store.active_count(1)), 2);
}

// Four threads drain level 1 in batches of three while twenty level-2 jobs wait beside them and
// must stay untouched.
TEST_F(QueueFixture, ConcurrentClaimersNeverShareAJob) {
  std::vector<Job> jobs;
  for (std::int64_t item = 1; item <= 20; ++item) {
    jobs.emplace_back(item, 1, double(item % 3));
    jobs.emplace_back(item, 2, 1.0);
  }
  ok(store.enqueue_many(jobs));
  std::vector<std::vector<std::int64_t>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto batch = store.claim(1, 3);
        if (!batch || batch->empty()) return;
        // Each thread appends only to its own vector, and got is sized before the threads start,
        // so no lock is needed.
        for (const auto& e : *batch) got[t].push_back(e.item_id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The multiset keeps duplicates: 20 entries with 20 distinct values mean that no job was lost
  // and none was handed out twice.
  std::multiset<std::int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), 20u);
  EXPECT_EQ(unwrap(store.active_count(2)), 20);
}

TEST_F(QueueFixture, EnqueueManyWritesEveryBatch) {
  add_numbered_items(store, add_source(store, "/other"), 12000);
  std::vector<Job> jobs;
  // The new items follow the fixture's 20, so their ids run from 21 to 12020.
  for (std::int64_t id = 21; id <= 12020; ++id) jobs.emplace_back(id, 1, 0.0);
  ok(store.enqueue_many(jobs));
  ok(store.enqueue_many({}));
  EXPECT_EQ(unwrap(store.active_count(1)), 12000);
  // A failing batch is rolled back alone: the batch before it stays.
  jobs.clear();
  // The 5000 valid jobs survive only if a batch ends exactly after them and the bad job starts the
  // next one. Changing the batch size can therefore change the count expected below.
  for (std::int64_t id = 1; id <= 5000; ++id) jobs.emplace_back(id, 2, 0.0);
  jobs.emplace_back(999999, 2, 0.0);  // no such item
  auto r = store.enqueue_many(jobs);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StoreError::Sqlite>());
  EXPECT_EQ(unwrap(store.active_count(2)), 5000);
}

}  // namespace
