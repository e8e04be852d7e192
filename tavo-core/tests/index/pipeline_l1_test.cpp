// Level 1 of the pipeline: the outcome and item state of every kind of job, linking known
// content, the change check, retries and deferrals, batched claims with held results, provided
// content, and two workers racing on the same new bytes.
#include <barrier>
#include <thread>

#include "pipeline_support.hpp"
#include "tavo_platform/rules.hpp"

namespace pipeline_test {
namespace {

using namespace std::chrono_literals;
using model::ItemState;

struct L1Case {
  const char* name;
  // Builds the item (with its level-1 job) and adjusts the pipeline; returns the item id.
  std::function<std::int64_t(PipelineTest&, Pipeline<SqliteStore>&)> setup;
  std::vector<StepOutcome> outcomes;  // of consecutive steps (the clock does not move)
  ItemState state;
  int level;
  bool hashed;
  int extractions;
  const char* job_state;  // the level-1 job afterwards
};

class Level1Table : public PipelineTest {
 public:
  // With a batch above 1, held results are settled before the item is looked at.
  void run(const L1Case& c, std::size_t batch, bool ahead = false) {
    SCOPED_TRACE(c.name);
    extractor->calls = 0;
    auto p = pipeline();
    p.l1_batch = batch;
    p.l1_ahead = ahead;
    const std::int64_t id = c.setup(*this, p);
    for (const StepOutcome want : c.outcomes) {
      auto got = p.step(1);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(index::pipeline::outcome_name(*got), index::pipeline::outcome_name(want));
    }
    ASSERT_TRUE(p.settle_l1().has_value());
    EXPECT_FALSE(p.holds_l1());
    if (auto after = unwrap(store.get(id))) {
      EXPECT_EQ(after->state, c.state);
      EXPECT_EQ(after->index_level, c.level);
      EXPECT_EQ(after->content_hash.has_value(), c.hashed);
    }
    // An extraction that timed out goes on on its own thread, which a loaded machine may start
    // only after the step has given up on it: wait for such late calls before counting.
    for (int i = 0; i < 500 && extractor->calls.load() < c.extractions; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(extractor->calls.load(), c.extractions);
    EXPECT_EQ(job(id, 1).state, c.job_state);
  }
};

std::vector<L1Case> level1_cases() {
  return {
      {"deleted item",
       [](PipelineTest& t, auto&) {
         const auto id = t.add("gone.txt", "x");
         // The row goes while its job stays, as when a deletion races a worker's claim.
         store_test::ok(t.store.maintain([&](store::sqlite::Connection& c) {
           return c.exec(fmt::format(
               "PRAGMA foreign_keys = OFF; DELETE FROM item WHERE id = {}; PRAGMA foreign_keys = ON", id));
         }));
         return id;
       },
       {StepOutcome::Skipped},
       ItemState::Ok,
       0,
       false,
       0,
       "none"},
      {"directory",
       [](PipelineTest& t, auto&) {
         const auto id = t.add("dir.txt", "x");
         fs::remove(t.root / "dir.txt");
         fs::create_directory(t.root / "dir.txt");
         return id;
       },
       {StepOutcome::Skipped},
       ItemState::Unsupported,
       0,
       false,
       0,
       "none"},
      {"excluded",
       [](PipelineTest& t, auto& p) {
         p.exclude = tavo_platform::rules::platform_default(t.tmp.path() / "home");
         return t.add("server.pem", "-----BEGIN PRIVATE KEY-----");
       },
       {StepOutcome::Skipped},
       ItemState::Unsupported,
       0,
       false,
       0,
       "none"},
      {"denied and never opened",
       [](PipelineTest& t, auto& p) {
         p.sensitive = sensitive::Sensitive({t.root / "private"}, sensitive::SensitiveMode::Deny);
         return t.add("private/tax.txt", "secret numbers");
       },
       {StepOutcome::Skipped},
       ItemState::Restricted,
       0,
       false,
       0,
       "none"},
      {"outline folder is extracted",
       [](PipelineTest& t, auto& p) {
         p.sensitive = sensitive::Sensitive({t.root / "private"}, sensitive::SensitiveMode::Outline);
         return t.add("private/plan.txt", lorem(20));
       },
       {StepOutcome::Done},
       ItemState::Ok,
       1,
       true,
       1,
       "none"},
      {"cloud placeholder",
       [](PipelineTest& t, auto& p) {
         p.is_cloud_only = [](const fs::path& f) { return f.filename() == "cloud.txt"; };
         return t.add("cloud.txt", "x");
       },
       {StepOutcome::Skipped},
       ItemState::CloudOnly,
       0,
       false,
       0,
       "none"},
      {"one byte too large",
       [](PipelineTest& t, auto& p) {
         p.limits.max_bytes = 64;
         return t.add("big.txt", std::string(65, 'a'));
       },
       {StepOutcome::Skipped},
       ItemState::TooLarge,
       0,
       false,
       0,
       "none"},
      {"exactly the size limit",
       [](PipelineTest& t, auto& p) {
         p.limits.max_bytes = 64;
         return t.add("edge.txt", std::string(64, 'a'));
       },
       {StepOutcome::Done},
       ItemState::Ok,
       1,
       true,
       1,
       "none"},
      {"identical content linked without extraction",
       [](PipelineTest& t, auto& p) {
         t.add("first.txt", lorem(30, "same"));
         EXPECT_EQ(p.step(1).value_or(StepOutcome::Idle), StepOutcome::Done);
         t.extractor->calls = 0;
         return t.add("copy/second.txt", lorem(30, "same"));
       },
       {StepOutcome::Done},
       ItemState::Ok,
       1,
       true,
       0,
       "none"},
      {"file edited during extraction",
       [](PipelineTest& t, auto&) {
         const auto id = t.add("edited.txt", lorem(10));
         t.extractor->body = [](const fs::path& f, const extract::ExtractLimits& l) {
           auto r = extract::DefaultExtractor().extract(f, l);
           std::ofstream(f, std::ios::app) << "more";
           return r;
         };
         return id;
       },
       {StepOutcome::Skipped},
       ItemState::Ok,
       0,
       false,
       1,
       "none"},
      {"permission denied deferred without an attempt",
       [](PipelineTest& t, auto&) {
         t.extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
           return std::unexpected(
               extract::ExtractError::io(std::make_error_code(std::errc::permission_denied)));
         };
         return t.add("locked.txt", "x");
       },
       {StepOutcome::Deferred, StepOutcome::Idle},
       ItemState::Ok,
       0,
       false,
       1,
       "pending"},
      {"three time-outs end extract_failed",
       [](PipelineTest& t, auto& p) {
         p.limits.timeout = 20ms;
         t.extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
           std::this_thread::sleep_for(150ms);
           return extract::Content{};
         };
         return t.add("slow.txt", "x");
       },
       {StepOutcome::Retry, StepOutcome::Retry, StepOutcome::Failed, StepOutcome::Idle},
       ItemState::ExtractFailed,
       0,
       false,
       3,
       "failed"},
      {"encrypted fails at once",
       [](PipelineTest& t, auto&) {
         t.extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
           return std::unexpected(extract::ExtractError(extract::ExtractError::Encrypted{}));
         };
         return t.add("locked.pdf", "%PDF-1.7");
       },
       {StepOutcome::Failed, StepOutcome::Idle},
       ItemState::ExtractFailed,
       0,
       false,
       1,
       "none"},
      {"unsupported type",
       [](PipelineTest& t, auto&) {
         t.extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
           return std::unexpected(extract::ExtractError::unsupported("application/x-thing"));
         };
         return t.add("thing.bin", "\x01\x02");
       },
       {StepOutcome::Skipped},
       ItemState::Unsupported,
       0,
       false,
       1,
       "none"},
      {"scan without text: needs_ocr, straight to level 2",
       [](PipelineTest& t, auto&) {
         t.extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
           extract::Content c;
           c.mime = "application/pdf";
           c.extra = {{"pages", 3}};
           c.needs_ocr = true;
           return c;
         };
         return t.add("scan.pdf", "%PDF-1.7 scan");
       },
       {StepOutcome::Done},
       ItemState::NeedsOcr,
       2,
       true,
       1,
       "none"},
      {"file vanished before hashing",
       [](PipelineTest& t, auto&) {
         const auto id = t.add("vanish.txt", "x");
         fs::remove(t.root / "vanish.txt");
         return id;
       },
       {StepOutcome::Skipped},
       ItemState::Ok,
       0,
       false,
       0,
       "none"},
  };
}

// Every case, with one job per claim and with the batched claims of the service's workers.
TEST_F(Level1Table, OutcomesAndStates) {
  for (const auto& c : level1_cases()) {
    extractor->body = nullptr;
    run(c, 1);
  }
}

TEST_F(Level1Table, OutcomesAndStatesWithBatchedClaims) {
  for (const auto& c : level1_cases()) {
    extractor->body = nullptr;
    run(c, index::pipeline::kWorkerL1Batch);
  }
}

TEST_F(Level1Table, OutcomesAndStatesWithClaimsAhead) {
  for (const auto& c : level1_cases()) {
    extractor->body = nullptr;
    run(c, index::pipeline::kWorkerL1Batch, true);
  }
}

TEST_F(PipelineTest, DoneQueuesEmbeddingByBudget) {
  auto p = pipeline();
  const auto md = add("notes.md", "# 标题\n\n" + lorem(40));
  fs::create_directories(root / "proj" / ".git");
  const auto data = add("proj/main.py", "def main():\n    return 0\n");  // code in a repository: budget 0
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  EXPECT_EQ(item(md).index_level, 1);
  EXPECT_EQ(job(md, 2).state, "pending");
  EXPECT_EQ(item(data).kind, "code");
  EXPECT_EQ(item(data).index_level, 2);  // nothing to embed
  EXPECT_EQ(job(data, 2).state, "none");
  // A level-2 job's priority stays below every level-1 job's.
  EXPECT_LT(count(fmt::format("SELECT priority FROM index_queue WHERE item_id = {}", md)), 10);
  // The stored chunks hold the text, full-text search finds it.
  const auto hash = *item(md).content_hash;
  EXPECT_FALSE(unwrap(store.chunks_for(hash)).empty());
  EXPECT_FALSE(unwrap(store.search_text("alpha17", 10)).empty());
  EXPECT_EQ(unwrap(store.sections_for(hash)).front().title, "标题");
}

TEST_F(PipelineTest, HashIsBlake3OfTheBytes) {
  const auto p = write("h.txt", "abc");
  // BLAKE3("abc"), the published test vector.
  const auto h = index::pipeline::hash_file(p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->to_hex(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(index::pipeline::hash_file(root / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST_F(PipelineTest, PermissionDeniedOnHashingWaitsFiveMinutes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto p = pipeline();
  const auto id = add("mine.txt", "x");
  fs::permissions(root / "mine.txt", fs::perms::none);
  EXPECT_EQ(p.step(1).value(), StepOutcome::Deferred);
  EXPECT_EQ(job(id, 1).attempts, 0);
  EXPECT_EQ(job(id, 1).not_before, kStart + 300);
  EXPECT_EQ(extractor->calls.load(), 0);
}

TEST_F(PipelineTest, DeferredJobComesBackAfterFiveMinutes) {
  auto p = pipeline();
  extractor->body = [](const fs::path&, const extract::ExtractLimits&) -> extract::ExtractResult {
    return std::unexpected(extract::ExtractError::io(std::make_error_code(std::errc::permission_denied)));
  };
  const auto id = add("locked.txt", lorem(5));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Deferred);
  EXPECT_EQ(job(id, 1).attempts, 0);
  clock->advance(299);
  EXPECT_EQ(p.step(1).value(), StepOutcome::Idle);
  clock->advance(1);
  extractor->body = nullptr;
  EXPECT_EQ(p.step(1).value(), StepOutcome::Done);
  EXPECT_EQ(item(id).index_level, 1);
}

TEST_F(PipelineTest, OtherLevelsAreIdle) {
  auto p = pipeline();
  add("a.txt", "x");
  EXPECT_EQ(p.step(0).value(), StepOutcome::Idle);
  EXPECT_EQ(p.step(3).value(), StepOutcome::Idle);
  EXPECT_EQ(job(unwrap(store.ids_at_level(0, false)).front(), 1).state, "pending");
}

// The step failed with the store's "disk full", and the item's job is back for a minute without
// an attempt counted; the item is still at level 0.
void expect_put_back_for_a_minute(PipelineTest& t, const std::expected<StepOutcome, store::StoreError>& r,
                                  std::int64_t id) {
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("disk full"), std::string::npos);
  EXPECT_EQ(t.job(id, 1).state, "pending");
  EXPECT_EQ(t.job(id, 1).attempts, 0);
  EXPECT_EQ(t.job(id, 1).not_before, PipelineTest::kStart + 60);
  EXPECT_EQ(t.item(id).index_level, 0);
}

// A store failure in the middle of a job puts the job back for a minute and reaches the caller.
TEST_F(PipelineTest, StoreErrorPutsTheJobBack) {
  auto p = pipeline();
  const auto id = add("a.md", lorem(20));
  store_test::writer_exec(
      store,
      "CREATE TRIGGER no_content BEFORE INSERT ON content BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  expect_put_back_for_a_minute(*this, p.step(1), id);
}

// Batched claims: results wait for the next claim (or the hold limit, or settle_l1), and settling
// puts back the jobs claimed but not started, attempts unchanged.
TEST_F(PipelineTest, BatchedResultsAreStoredWithTheNextClaim) {
  auto p = pipeline();
  p.l1_batch = 2;
  const auto a = add("a.md", lorem(20, "alpha"));
  const auto b = add("b.md", lorem(20, "beta"));
  const auto c = add("c.md", lorem(20, "gamma"));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  EXPECT_EQ(item(a).index_level, 0);  // held, not yet written
  EXPECT_EQ(item(b).index_level, 0);
  EXPECT_EQ(job(a, 1).state, "running");
  EXPECT_EQ(job(c, 1).state, "pending");
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // a and b written with the claim of c
  EXPECT_EQ(item(a).index_level, 1);
  EXPECT_EQ(item(b).index_level, 1);
  EXPECT_EQ(job(a, 1).state, "none");
  EXPECT_EQ(item(c).index_level, 0);
  EXPECT_FALSE(unwrap(store.search_text("alpha3", 10)).empty());

  // A result held for the hold limit is written before the next job, claimed or not.
  const auto d = add("d.md", lorem(20, "delta"));
  const auto e = add("e.md", lorem(20, "epsilon"));
  std::this_thread::sleep_for(Pipeline<SqliteStore>::kL1HoldLimit);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // c written, d and e claimed, d processed
  EXPECT_EQ(item(c).index_level, 1);
  std::this_thread::sleep_for(Pipeline<SqliteStore>::kL1HoldLimit);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // d written before e is processed
  EXPECT_EQ(item(d).index_level, 1);
  EXPECT_EQ(item(e).index_level, 0);

  const auto f = add("f.md", lorem(20, "zeta"));
  const auto g = add("g.md", lorem(20, "eta"));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // e written, f and g claimed, f processed
  EXPECT_TRUE(p.holds_l1());
  ASSERT_TRUE(p.settle_l1().has_value());
  EXPECT_FALSE(p.holds_l1());
  EXPECT_EQ(item(f).index_level, 1);
  EXPECT_EQ(item(g).index_level, 0);
  EXPECT_EQ(job(g, 1).state, "pending");
  EXPECT_EQ(job(g, 1).attempts, 0);
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM index_queue WHERE item_id = {} AND started_at IS NULL", g)), 1);
  EXPECT_EQ(p.step(1).value(), StepOutcome::Done);
  EXPECT_EQ(p.step(1).value(), StepOutcome::Idle);  // g written with the claim that found nothing
  EXPECT_FALSE(p.holds_l1());
  EXPECT_EQ(item(g).index_level, 1);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE target_level = 1"), 0);
}

// A held result that cannot be stored is guarded like its own step: put back for a minute, the
// error returned by the step that wrote it; the results written with it are kept.
TEST_F(PipelineTest, AHeldResultThatCannotBeStoredPutsItsJobBack) {
  auto p = pipeline();
  p.l1_batch = 2;
  const auto a = add("a.md", lorem(20, "alpha"));
  const auto b = add("b.md", lorem(20, "beta"));
  store_test::writer_exec(store, fmt::format("CREATE TRIGGER no_link BEFORE UPDATE OF content_hash ON item "
                                             "WHEN NEW.id = {} BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                                             a));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  expect_put_back_for_a_minute(*this, p.step(1), a);
  EXPECT_EQ(item(b).index_level, 1);
  EXPECT_EQ(job(b, 1).state, "none");
  EXPECT_FALSE(p.holds_l1());
  EXPECT_EQ(p.step(1).value(), StepOutcome::Idle);
}

// A change applied to an item while its result is held (the file rewritten, its row updated and
// re-queued as the live indexer does; the job, still running, stays the same) makes that result
// stale: it is not written, and the job is done again with the new bytes.
TEST_F(PipelineTest, AResultHeldWhileItsFileChangesIsDoneAgain) {
  auto p = pipeline();
  p.l1_batch = 2;
  const auto a = add("a.md", lorem(20, "alpha"));
  const auto b = add("b.md", lorem(20, "beta"));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // a extracted and held
  ASSERT_EQ(upsert(write("a.md", lorem(30, "omega"))), a);
  store_test::ok(store.reset_level(a));
  store_test::ok(store.enqueue(a, 1, 10.0));
  EXPECT_EQ(job(a, 1).state, "running");
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // b
  // b written; a's stale result dropped and its job put back, after this turn's claim.
  ASSERT_EQ(p.step(1).value(), StepOutcome::Idle);
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);  // a claimed and done again
  ASSERT_TRUE(p.settle_l1().has_value());
  EXPECT_EQ(item(a).index_level, 1);
  EXPECT_EQ(item(b).index_level, 1);
  EXPECT_EQ(job(a, 1).state, "none");
  EXPECT_FALSE(unwrap(store.search_text("omega3", 10)).empty());
  EXPECT_TRUE(unwrap(store.search_text("alpha3", 10)).empty());
  EXPECT_EQ(extractor->calls.load(), 3);
}

// Steps until one is Idle (at most `limit`), each outcome or error message in order.
std::vector<std::string> steps_until_idle(Pipeline<SqliteStore>& p, int limit = 100) {
  std::vector<std::string> seen;
  for (int i = 0; i < limit; ++i) {
    auto r = p.step(1);
    seen.push_back(r ? std::string(index::pipeline::outcome_name(*r)) : r.error().message());
    if (r && *r == StepOutcome::Idle) break;
  }
  return seen;
}

// Exchanges made ahead of need: every result is stored and searchable by the time a step finds
// nothing, and nothing is left held or claimed.
TEST_F(PipelineTest, ClaimsAheadStoreEveryResult) {
  auto p = pipeline();
  p.l1_batch = 4;
  p.l1_ahead = true;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 11; ++i)
    ids.push_back(add(fmt::format("f{}.md", i), lorem(20, fmt::format("w{}x", i))));
  const auto seen = steps_until_idle(p);
  ASSERT_EQ(seen.size(), 12u);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "done");
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_FALSE(p.holds_l1());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(item(ids[i]).index_level, 1);
    EXPECT_FALSE(unwrap(store.search_text(fmt::format("w{}x3", i), 10)).empty());
  }
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE target_level = 1"), 0);

  // Settling mid-way waits for the exchange under way and puts back what was claimed.
  const auto a = add("a.md", lorem(20, "alpha"));
  const auto b = add("b.md", lorem(20, "beta"));
  const auto c = add("c.md", lorem(20, "gamma"));
  ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
  ASSERT_TRUE(p.settle_l1().has_value());
  EXPECT_FALSE(p.holds_l1());
  int stored = 0;
  for (const auto id : {a, b, c}) {
    if (item(id).index_level == 1) {
      ++stored;
      EXPECT_EQ(job(id, 1).state, "none");
    } else {
      EXPECT_EQ(job(id, 1).state, "pending");
      EXPECT_EQ(job(id, 1).attempts, 0);
    }
  }
  EXPECT_EQ(stored, 1);
}

// A claim takes as many jobs as recent jobs took the claim span to do: with jobs slower than the
// span, a worker never sits on more than the job it runs and the one claimed after it.
TEST_F(PipelineTest, ClaimsAheadFollowTheTimeJobsTake) {
  auto p = pipeline();
  p.l1_batch = 8;
  p.l1_ahead = true;
  extractor->body = [](const fs::path& path, const extract::ExtractLimits& l) {
    std::this_thread::sleep_for(Pipeline<SqliteStore>::kL1ClaimSpan + 10ms);
    return extract::DefaultExtractor().extract(path, l);
  };
  for (int i = 0; i < 8; ++i) add(fmt::format("slow{}.md", i), lorem(20, fmt::format("s{}x", i)));
  std::int64_t most = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(p.step(1).value(), StepOutcome::Done);
    most = std::max(most, count("SELECT count(*) FROM index_queue WHERE target_level = 1 AND started_at "
                                "IS NOT NULL"));
  }
  EXPECT_LE(most, 2);
  EXPECT_EQ(p.step(1).value(), StepOutcome::Idle);
  EXPECT_EQ(count("SELECT count(*) FROM index_queue WHERE target_level = 1"), 0);
}

// A result that cannot be stored by an exchange made ahead is guarded as its own step would be;
// the error reaches the step that takes the exchange's outcome, and the others are stored.
TEST_F(PipelineTest, ClaimsAheadGuardAResultThatCannotBeStored) {
  auto p = pipeline();
  p.l1_batch = 4;
  p.l1_ahead = true;
  const auto a = add("a.md", lorem(20, "alpha"));
  const auto b = add("b.md", lorem(20, "beta"));
  const auto c = add("c.md", lorem(20, "gamma"));
  store_test::writer_exec(store, fmt::format("CREATE TRIGGER no_link BEFORE UPDATE OF content_hash ON item "
                                             "WHEN NEW.id = {} BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                                             a));
  const auto seen = steps_until_idle(p);
  const auto errors = std::count_if(seen.begin(), seen.end(), [](const std::string& m) {
    return m.find("disk full") != std::string::npos;
  });
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(seen.back(), "idle");
  EXPECT_EQ(job(a, 1).state, "pending");
  EXPECT_EQ(job(a, 1).not_before, PipelineTest::kStart + 60);
  EXPECT_EQ(item(a).index_level, 0);
  EXPECT_EQ(item(b).index_level, 1);
  EXPECT_EQ(item(c).index_level, 1);
  EXPECT_FALSE(p.holds_l1());
}

class FixedProvider final : public extract::ContentProvider {
 public:
  std::optional<Provided> provide(const model::Item& item) const override {
    if (item.kind != "bookmark") return std::nullopt;
    extract::Content c;
    c.text = "网页正文 " + lorem(20, "page");
    c.mime = "text/html";
    return Provided{c, {{"link", {{"status", 200}}}}};
  }
};

TEST_F(PipelineTest, ProvidedContentForBookmarks) {
  const auto bm = unwrap(store.ensure_source("bookmark", "/b/Bookmarks"));
  model::ItemMeta meta;
  meta.uri = "https://example.com/page";
  meta.title = "Example";
  meta.kind = "bookmark";
  const auto id = unwrap(store.upsert_items(bm, std::span(&meta, 1))).front();
  store_test::ok(store.enqueue(id, 1, 10));

  auto p = pipeline();
  EXPECT_EQ(p.step(1).value(), StepOutcome::Skipped);  // no provider: left at level 0
  EXPECT_EQ(item(id).index_level, 0);

  store_test::ok(store.enqueue(id, 1, 10));
  p.provider = std::make_shared<FixedProvider>();
  EXPECT_EQ(p.step(1).value(), StepOutcome::Done);
  const auto done = item(id);
  EXPECT_EQ(done.index_level, 1);
  EXPECT_EQ(done.extra["link"]["status"], 200);
  FixedProvider fp;
  const auto content = fp.provide(done)->outcome.value();
  EXPECT_EQ(done.content_hash, index::pipeline::provided_hash("text/html", content.text));
  EXPECT_EQ(job(id, 2).state, "pending");
}

// Two workers extracting identical new files at the same moment: both store under one hash, the
// content and its chunks exist once.
TEST_F(PipelineTest, TwoWorkersStoringTheSameNewContent) {
  const std::string text = "# 同一内容\n\n" + lorem(600, "twin");
  const auto a = add("a/twin.md", text);
  const auto b = add("b/twin.md", text);
  std::barrier both(2);
  extractor->body = [&](const fs::path& f, const extract::ExtractLimits& l) {
    both.arrive_and_wait();  // neither has stored anything yet, both saw the hash as new
    return extract::DefaultExtractor().extract(f, l);
  };
  std::vector<StepOutcome> outcomes(2, StepOutcome::Idle);
  {
    std::jthread w1([&] {
      auto p = pipeline();
      outcomes[0] = p.step(1).value_or(StepOutcome::Idle);
    });
    std::jthread w2([&] {
      auto p = pipeline();
      outcomes[1] = p.step(1).value_or(StepOutcome::Idle);
    });
  }
  EXPECT_EQ(outcomes[0], StepOutcome::Done);
  EXPECT_EQ(outcomes[1], StepOutcome::Done);
  EXPECT_EQ(extractor->calls.load(), 2);
  ASSERT_EQ(item(a).content_hash, item(b).content_hash);
  const auto chunks = unwrap(store.chunks_for(*item(a).content_hash));
  ASSERT_GT(chunks.size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM content"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chunk"), static_cast<std::int64_t>(chunks.size()));
  for (std::uint32_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].seq, i);
  EXPECT_EQ(job(a, 2).state, "pending");
  EXPECT_EQ(job(b, 2).state, "pending");
}

}  // namespace
}  // namespace pipeline_test
