// Level 2 of the pipeline with the test embedder: budgets per kind and repository, batches and
// the keep-going check, the model change-over, the backlog with its budget pass, and the
// re-checks of sensitive and cloud-only items.
#include <spdlog/sinks/ringbuffer_sink.h>

#include "pipeline_support.hpp"
#include "tavo_models/embedder.hpp"
#include "tavo_platform/log.hpp"

namespace pipeline_test {
namespace {

using model::ItemState;

// The test embedder under a chosen model id; counts calls and texts, and fails every call that
// holds a text containing `poison`.
class CountingEmbedder final : public tavo_models::Embedder {
 public:
  CountingEmbedder(std::string id, unsigned dim)
      : inner_(tavo_models::Batched::fake_with_id(std::move(id), dim)) {}
  const std::string& id() const override { return inner_->id(); }
  unsigned dim() const override { return inner_->dim(); }
  std::expected<std::vector<tavo_models::Vector>, tavo_models::ModelError> embed(
      std::span<const std::string_view> texts, tavo_models::EmbedKind kind) override {
    ++calls;
    batch_sizes.push_back(texts.size());
    for (auto t : texts) {
      if (!poison.empty() && t.find(poison) != std::string_view::npos) {
        return std::unexpected(tavo_models::ModelError::other("推理失败"));
      }
    }
    return inner_->embed(texts, kind);
  }
  int calls = 0;
  std::vector<std::size_t> batch_sizes;
  std::string poison;

 private:
  std::shared_ptr<tavo_models::Batched> inner_;
};

class LogLines {
 public:
  LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%v");
    previous_ = tavo_platform::log::set_sink(sink_);
  }
  ~LogLines() { tavo_platform::log::set_sink(previous_); }
  bool has(std::string_view prefix) const {
    for (const auto& l : sink_->last_formatted()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : sink_->last_formatted()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

class Level2Test : public PipelineTest {
 public:
  // Runs level 1 until idle.
  void drain_l1(Pipeline<SqliteStore>& p) {
    while (true) {
      auto r = p.step(1);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (*r == StepOutcome::Idle) break;
    }
  }
  // Runs level 2 until idle; the outcomes seen.
  std::vector<StepOutcome> drain_l2(Pipeline<SqliteStore>& p) {
    std::vector<StepOutcome> seen;
    for (int guard = 0; guard < 1000; ++guard) {
      auto r = p.step(2);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r || *r == StepOutcome::Idle) break;
      seen.push_back(*r);
    }
    return seen;
  }
  // Vectors under `model` of the item's chunks.
  std::int64_t vectors_of(std::int64_t id, std::string_view model) {
    const auto hash = item(id).content_hash;
    if (!hash) return 0;
    std::vector<std::int64_t> ids;
    for (const auto& c : unwrap(store.chunks_for(*hash))) ids.push_back(c.id);
    return static_cast<std::int64_t>(ids.size() - unwrap(store.missing(model, ids)).size());
  }
  std::int64_t chunks_of(std::int64_t id) { return unwrap(store.chunks_for(*item(id).content_hash)).size(); }
  std::string long_markdown(std::string_view seed) {
    return "# " + std::string(seed) + "\n\n" + lorem(15'000, seed);
  }
};

TEST_F(Level2Test, WithoutEmbedderHeldAndNothingClaimed) {
  auto p = pipeline();
  const auto id = add("a.md", lorem(50));
  drain_l1(p);
  EXPECT_EQ(p.step(2).value(), StepOutcome::Held);
  EXPECT_EQ(job(id, 2).state, "pending");
  EXPECT_EQ(unwrap(store.current_model()), std::nullopt);
}

TEST_F(Level2Test, BudgetPerKindAndRepository) {
  auto p = pipeline();
  auto emb = std::make_shared<CountingEmbedder>("fake@v1", 16);
  p.embedder = emb;
  fs::create_directories(root / "repo" / ".git");
  const std::string big = lorem(3'000, "w");
  struct Case {
    const char* path;
    std::int64_t want;  // vectors; -1: every chunk up to the budget
    int level;
  } cases[] = {
      {"long.md", 64, 2},       {"table.csv", 4, 2},    {"tool.py", 8, 2},        {"notes.txt", -1, 2},
      {"repo/notes.txt", 0, 2}, {"repo/tool.py", 0, 2}, {"repo/guide.md", 64, 2},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const std::string body =
        std::string(c.path).ends_with(".md") ? long_markdown(c.path) : std::string(c.path) + " " + big;
    ids.push_back(add(c.path, body));
  }
  drain_l1(p);
  const auto outcomes = drain_l2(p);
  EXPECT_EQ(outcomes,
            std::vector<StepOutcome>(5, StepOutcome::Done));  // the repository's txt and code skip level 2
  EXPECT_EQ(unwrap(store.current_model()), "fake@v1");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::int64_t want =
        cases[i].want >= 0 ? cases[i].want : std::min<std::int64_t>(chunks_of(ids[i]), 64);
    EXPECT_GT(chunks_of(ids[i]), 8);
    EXPECT_EQ(vectors_of(ids[i], "fake@v1"), want);
    EXPECT_EQ(item(ids[i]).index_level, cases[i].level);
  }
  // Batches of 32: the 64 chunks of a long document take two calls.
  EXPECT_EQ(std::count(emb->batch_sizes.begin(), emb->batch_sizes.end(), 32u), 4);
}

TEST_F(Level2Test, SecondJobForTheSameContentEmbedsNothing) {
  auto p = pipeline();
  auto emb = std::make_shared<CountingEmbedder>("fake@v1", 8);
  p.embedder = emb;
  const auto a = add("a.md", long_markdown("same"));
  drain_l1(p);
  drain_l2(p);
  const int calls = emb->calls;
  EXPECT_EQ(calls, 2);
  const auto b = add("copy/a.md", long_markdown("same"));
  drain_l1(p);
  EXPECT_EQ(drain_l2(p), std::vector<StepOutcome>{StepOutcome::Done});
  EXPECT_EQ(emb->calls, calls);
  EXPECT_EQ(item(b).index_level, 2);
  EXPECT_EQ(item(a).content_hash, item(b).content_hash);
}

TEST_F(Level2Test, KeepGoingFalseHoldsBetweenBatches) {
  auto p = pipeline();
  auto emb = std::make_shared<CountingEmbedder>("fake@v1", 8);
  p.embedder = emb;
  const auto id = add("a.md", long_markdown("hold"));
  drain_l1(p);
  int asked = 0;
  auto r = p.step(2, [&] { return ++asked < 2; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, StepOutcome::Held);
  EXPECT_EQ(vectors_of(id, "fake@v1"), 32);
  EXPECT_EQ(job(id, 2).state, "pending");
  EXPECT_EQ(job(id, 2).attempts, 0);
  EXPECT_EQ(item(id).index_level, 1);
  // The next attempt embeds only what is missing.
  EXPECT_EQ(p.step(2).value(), StepOutcome::Done);
  EXPECT_EQ(vectors_of(id, "fake@v1"), 64);
  EXPECT_EQ(emb->batch_sizes, (std::vector<std::size_t>{32, 32}));
  EXPECT_EQ(item(id).index_level, 2);
}

TEST_F(Level2Test, EmbeddingErrorRetriesAndKeepsTheState) {
  auto p = pipeline();
  auto emb = std::make_shared<CountingEmbedder>("fake@v1", 8);
  emb->poison = "alpha";
  p.embedder = emb;
  const auto id = add("a.md", lorem(300));
  drain_l1(p);
  EXPECT_EQ(p.step(2).value(), StepOutcome::Retry);
  EXPECT_EQ(job(id, 2).attempts, 1);
  EXPECT_EQ(p.step(2).value(), StepOutcome::Retry);
  EXPECT_EQ(p.step(2).value(), StepOutcome::Retry);
  EXPECT_EQ(job(id, 2).state, "failed");
  EXPECT_EQ(item(id).state, ItemState::Ok);
  EXPECT_EQ(item(id).index_level, 1);
}

// M → N: searches keep M's vectors until no level-2 job is left, then N is current and M is gone.
TEST_F(Level2Test, ModelChangeOverCompletesAndDropsTheOldModel) {
  LogLines logs;
  auto p = pipeline();
  p.embedder = std::make_shared<CountingEmbedder>("m@v1", 8);
  const auto a = add("a.md", long_markdown("a"));
  const auto b = add("b.txt", lorem(400, "b"));
  drain_l1(p);
  drain_l2(p);
  ASSERT_EQ(item(a).index_level, 2);
  const auto m_vectors = unwrap(store.count("m@v1"));
  ASSERT_GT(m_vectors, 0u);

  auto n = pipeline();
  auto emb_n = std::make_shared<CountingEmbedder>("n@v1", 12);
  n.embedder = emb_n;
  // The first step begins the change-over and embeds one item under N.
  EXPECT_EQ(n.step(2).value(), StepOutcome::Done);
  EXPECT_TRUE(logs.has("开始切换嵌入模型"));
  EXPECT_EQ(unwrap(store.get_meta("embed.target_model")), "n@v1");
  EXPECT_EQ(unwrap(store.current_model()), "m@v1");
  EXPECT_EQ(unwrap(store.count("m@v1")), m_vectors);  // still serving searches
  EXPECT_EQ(unwrap(store.active_count(2)), 1);
  // A new item arriving meanwhile is embedded under N and waits at level 1 for the switch.
  const auto c = add("c.md", lorem(200, "c"));
  drain_l1(n);
  EXPECT_EQ(drain_l2(n), (std::vector<StepOutcome>{StepOutcome::Done, StepOutcome::Done}));
  EXPECT_TRUE(logs.has("嵌入模型切换完成"));
  EXPECT_EQ(unwrap(store.current_model()), "n@v1");
  EXPECT_EQ(unwrap(store.get_meta("embed.target_model")), "");
  EXPECT_EQ(unwrap(store.count("m@v1")), 0u);
  for (auto id : {a, b, c}) {
    EXPECT_EQ(item(id).index_level, 2) << id;
    EXPECT_EQ(vectors_of(id, "n@v1"), std::min<std::int64_t>(chunks_of(id), 64)) << id;
  }
  const auto models = unwrap(store.read([&](store::sqlite::Connection& conn) { return store.models(conn); }));
  EXPECT_EQ(models, std::vector<std::string>{"n@v1"});
  // Finished: later steps change nothing.
  EXPECT_EQ(n.step(2).value(), StepOutcome::Idle);
  EXPECT_EQ(logs.count("开始切换嵌入模型"), 1);
}

// An item whose re-embedding is given up during a change-over would be left with no vectors under
// any model, and its failed job would keep the backlog away from it for ever: the switch puts it
// back at level 0, and the backlog brings it through again without extracting it anew.
TEST_F(Level2Test, ChangeOverPutsGivenUpItemsBackForTheBacklog) {
  auto p = pipeline();
  p.embedder = std::make_shared<CountingEmbedder>("m@v1", 8);
  const auto good = add("good.md", lorem(300, "good"));
  const auto bad = add("bad.md", lorem(300, "flaky"));
  drain_l1(p);
  drain_l2(p);
  const int extracted = extractor->calls;

  auto n = pipeline();
  auto emb_n = std::make_shared<CountingEmbedder>("n@v1", 8);
  emb_n->poison = "flaky";
  n.embedder = emb_n;
  for (int i = 0; i < 10 && unwrap(store.active_count(2)) + (i == 0) > 0; ++i)
    ASSERT_TRUE(n.step(2).has_value());
  EXPECT_EQ(job(bad, 2).state, "failed");
  EXPECT_EQ(n.step(2).value(), StepOutcome::Idle);  // finishes the switch
  EXPECT_EQ(unwrap(store.current_model()), "n@v1");
  EXPECT_EQ(item(good).index_level, 2);
  EXPECT_EQ(vectors_of(bad, "n@v1"), 0);
  EXPECT_EQ(item(bad).index_level, 0);
  EXPECT_EQ(item(bad).state, ItemState::Ok);

  emb_n->poison.clear();
  EXPECT_EQ(n.enqueue_backlog().value(), 1u);
  drain_l1(n);
  EXPECT_EQ(extractor->calls, extracted);  // linked to its stored content
  EXPECT_EQ(drain_l2(n), std::vector<StepOutcome>{StepOutcome::Done});
  EXPECT_EQ(item(bad).index_level, 2);
  EXPECT_EQ(vectors_of(bad, "n@v1"), chunks_of(bad));
}

TEST_F(Level2Test, BudgetPassSkipsAndPrunesOnceAndBacklogIsIdempotent) {
  LogLines logs;
  auto p = pipeline();
  p.embedder = std::make_shared<CountingEmbedder>("fake@v1", 8);
  // A long document at level 2 with a vector for every chunk (written before budgets existed).
  const auto doc = add("doc.md", long_markdown("doc"));
  // Source code at level 1 with vectors, in a folder that turns out to be a repository.
  const auto code = add("proj/lib.py", lorem(2'000, "def"));
  drain_l1(p);
  drain_l2(p);
  for (auto id : {doc, code}) {
    std::vector<std::pair<std::int64_t, std::vector<float>>> all;
    for (const auto& c : unwrap(store.chunks_for(*item(id).content_hash))) {
      all.emplace_back(c.id, std::vector<float>(8, 0.25f));
    }
    store_test::ok(store.put("fake@v1", all));
  }
  store_test::writer_exec(store, fmt::format("UPDATE item SET index_level = 1 WHERE id = {}", code));
  fs::create_directories(root / "proj" / ".git");
  // Something at level 0 without a job, and a level-1 item without its level-2 job.
  const auto fresh = upsert(write("fresh.md", lorem(30)));
  ASSERT_GT(chunks_of(doc), 64);

  auto q = pipeline();  // a new pipeline: its repository cache knows nothing yet
  const auto queued = q.enqueue_backlog();
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_EQ(*queued, 1u);
  EXPECT_EQ(job(fresh, 1).state, "pending");
  EXPECT_EQ(item(code).index_level, 2);
  EXPECT_EQ(vectors_of(code, "fake@v1"), 0);
  EXPECT_EQ(vectors_of(doc, "fake@v1"), 64);
  EXPECT_EQ(unwrap(store.get_meta("pipeline.l2_budget_version")), "2");
  EXPECT_TRUE(logs.has("语义预算：代码、数据等条目不做嵌入，已标为完成 n=1"));
  EXPECT_TRUE(logs.has("语义预算：删除预算之外的旧向量"));

  EXPECT_EQ(q.enqueue_backlog().value(), 0u);
  EXPECT_EQ(logs.count("语义预算：删除预算之外的旧向量"), 1);
  EXPECT_EQ(unwrap(store.active_count(1)), 1);
}

TEST_F(Level2Test, BacklogMovesUnbudgetedLevel1ItemsStraightOn) {
  auto p = pipeline();
  store_test::ok(store.set_meta("pipeline.l2_budget_version", "2"));
  fs::create_directories(root / "r" / ".git");
  const auto code = add("r/x.py", lorem(100));
  const auto doc = add("x.md", lorem(100));
  drain_l1(p);
  // Lose the level-2 jobs, as after a crash between the two writes.
  store_test::writer_exec(store, "DELETE FROM index_queue");
  store_test::writer_exec(store, fmt::format("UPDATE item SET index_level = 1 WHERE id = {}", code));
  EXPECT_EQ(p.enqueue_backlog().value(), 2u);
  EXPECT_EQ(item(code).index_level, 2);
  EXPECT_EQ(job(code, 2).state, "none");
  EXPECT_EQ(job(doc, 2).state, "pending");
  EXPECT_LT(count(fmt::format("SELECT priority FROM index_queue WHERE item_id = {}", doc)), 10);
}

TEST_F(Level2Test, ApplySensitiveRestrictsAndReleases) {
  LogLines logs;
  auto p = pipeline();
  const auto secret = add("private/tax.md", lorem(60, "tax"));
  const auto copy = add("public/tax.md", lorem(60, "tax"));
  const auto other = add("private/plan.md", lorem(60, "plan"));
  const auto open = add("privateer/x.md", lorem(60, "x"));
  drain_l1(p);
  const auto plan_hash = *item(other).content_hash;

  auto deny =
      pipeline().with_sensitive(sensitive::Sensitive({root / "private"}, sensitive::SensitiveMode::Deny));
  EXPECT_EQ(deny.apply_sensitive().value(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  for (auto id : {secret, other}) {
    EXPECT_EQ(item(id).state, ItemState::Restricted);
    EXPECT_EQ(item(id).index_level, 0);
    EXPECT_FALSE(item(id).content_hash.has_value());
  }
  EXPECT_EQ(item(open).state, ItemState::Ok);
  EXPECT_EQ(item(copy).index_level, 1);  // its content is shared and stays
  EXPECT_FALSE(unwrap(store.has_content(plan_hash)));
  EXPECT_TRUE(logs.has("敏感目录配置已应用 restricted=2 released=0"));
  // A second run changes nothing and logs nothing.
  EXPECT_EQ(deny.apply_sensitive().value(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(logs.count("敏感目录配置已应用"), 1);

  auto outline =
      pipeline().with_sensitive(sensitive::Sensitive({root / "private"}, sensitive::SensitiveMode::Outline));
  EXPECT_EQ(outline.apply_sensitive().value(), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_TRUE(logs.has("敏感目录配置已应用 restricted=0 released=2"));
  EXPECT_EQ(item(secret).state, ItemState::Ok);
  // Released items come back through the backlog.
  EXPECT_EQ(outline.enqueue_backlog().value(), 2u);  // the copy still has its level-2 job
  drain_l1(outline);
  EXPECT_EQ(item(secret).index_level, 1);
}

TEST_F(Level2Test, CloudOnlyRecheck) {
  auto p = pipeline();
  bool downloaded = false;
  p.is_cloud_only = [&](const fs::path& f) { return f.filename() != "still.md" && !downloaded; };
  const auto fetched = add("fetched.md", lorem(40));
  const auto still = add("still.md", lorem(40, "s"));
  const auto gone = add("gone.md", lorem(40, "g"));
  p.is_cloud_only = [&](const fs::path&) { return !downloaded; };
  drain_l1(p);
  for (auto id : {fetched, still, gone}) ASSERT_EQ(item(id).state, ItemState::CloudOnly);
  fs::remove(root / "gone.md");
  downloaded = true;
  p.is_cloud_only = [&](const fs::path& f) { return f.filename() == "still.md"; };
  EXPECT_EQ(p.recheck_cloud_only().value(), 1u);
  EXPECT_EQ(item(fetched).state, ItemState::Ok);
  EXPECT_EQ(job(fetched, 1).state, "pending");
  EXPECT_EQ(item(still).state, ItemState::CloudOnly);
  EXPECT_EQ(item(gone).state, ItemState::CloudOnly);
  drain_l1(p);
  EXPECT_EQ(item(fetched).index_level, 1);
}

}  // namespace
}  // namespace pipeline_test
