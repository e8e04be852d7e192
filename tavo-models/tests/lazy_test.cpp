/*
 * Tests an embedder that loads its model on first use, releases it when idle, and lets queries go
 * ahead of long passage requests. Most tests replace the model by a Script, whose loader and
 * backend count loads, log each inference call and can hold a call until the test lets it go; this
 * makes the order of threads observable. All of that shared state is guarded by the Script's mutex
 * once threads run. The last tests use real generated model files, to cover damage and repair on
 * disk and the return of memory after an unload.
 */
#include "tavo_models/lazy.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "model_fixture.hpp"

using namespace tavo_models;
using namespace std::chrono_literals;

namespace {

// A scripted model behind the lazy embedder: counts loads and inference calls, and can hold a
// query inside the model until the test lets it go.
struct Script {
  // Guards the fields below while threads run. Settings such as load_time, which the loader reads
  // without the lock, must be set before the first request.
  std::mutex m;
  std::condition_variable cv;
  int loads = 0;
  int fail_loads = 0;  // this many loads fail first
  std::chrono::milliseconds load_time{0};
  // The passage number is the slice size, so "P8" is one call with eight passages.
  std::vector<std::string> calls;  // "Q" or "P{n}", in order
  // A query sets query_inside when it enters the model and then stays there as long as
  // hold_queries is true.
  bool hold_queries = false, query_inside = false;
  int fail_passage_call = -1;  // the passage call (0-based) that fails
  bool hold_first_passage = false, query_started = false;

  // The returned function keeps a pointer to this Script, as do the models it makes, so a Script
  // must be declared before the LazyEmbedder that uses it.
  LazyEmbedder::Loader loader(unsigned dim) {
    return [this, dim]() -> std::expected<std::unique_ptr<Embedder>, ModelError> {
      // Sleeps before taking the lock, so that two loads running at once would overlap and both be
      // counted.
      std::this_thread::sleep_for(load_time);
      std::lock_guard lock(m);
      ++loads;
      if (fail_loads > 0) {
        --fail_loads;
        return std::unexpected(ModelError::unavailable("load failed"));
      }
      // A batch limit of 32 is larger than the slices of eight that the lazy embedder sends, so
      // one slice is one infer call in the log.
      return std::unique_ptr<Embedder>(
          std::make_unique<Batched>(std::make_unique<Backend_>(*this, dim), "s@v1", dim, 32));
    };
  }

  struct Backend_ : Backend {
    Script& s;
    unsigned dim;
    Backend_(Script& s, unsigned dim) : s(s), dim(dim) {}
    std::expected<std::vector<Vector>, ModelError> infer(std::span<const std::string_view> texts,
                                                         EmbedKind kind) override {
      std::unique_lock lock(s.m);
      if (kind == EmbedKind::Query) {
        s.calls.push_back("Q");
        s.query_inside = true;
        s.cv.notify_all();
        // Waiting releases the mutex, so the test can inspect the log and change the flags while
        // the query remains inside the model.
        s.cv.wait(lock, [&] { return !s.hold_queries; });
      } else {
        // Counted before this call is logged, which gives its 0-based number among passage calls,
        // the numbering that fail_passage_call uses.
        const int n = static_cast<int>(
            std::count_if(s.calls.begin(), s.calls.end(), [](auto& c) { return c[0] == 'P'; }));
        s.calls.push_back("P" + std::to_string(texts.size()));
        if (n == s.fail_passage_call) return std::unexpected(ModelError::other("slice failed"));
        if (n == 0 && s.hold_first_passage) {
          // Wakes a test that waits for the first logged call. The slice then stays in the model
          // until the test sets query_started.
          s.cv.notify_all();
          s.cv.wait(lock, [&] { return s.query_started; });
          // Must be released before sleeping, or the test thread could not get on with its query.
          lock.unlock();
          std::this_thread::sleep_for(100ms);  // lets the query announce itself and queue for the model
        } else {
          lock.unlock();
        }
        // Gives each slice some duration outside the lock, so other threads have a chance to act
        // between slices.
        std::this_thread::sleep_for(5ms);
      }
      std::vector<Vector> out;
      for (auto t : texts) out.push_back(fake_vector(t, dim));
      return out;
    }
  };
};

// Lists no files, which is enough for tests that pass their own loader and never touch the disk.
ModelSpec tiny_spec() {
  ModelSpec s;
  s.id = "tiny@v1";
  s.dir = "tiny";
  s.dim = 8;
  return s;
}

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("passage " + std::to_string(i));
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Captures this component's log lines for the life of the object.
struct LogCapture {
  std::ostringstream out;
  // Initialised before the constructor body installs the new logger, so it holds the one to
  // restore.
  std::shared_ptr<spdlog::logger> old = spdlog::default_logger();
  LogCapture() {
    auto logger =
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  // Runs before the members are destroyed, so the default logger no longer writes to the stream
  // when that goes away. The default logger is global to the process, so captures must not
  // overlap.
  ~LogCapture() { spdlog::set_default_logger(old); }
  std::string text() const { return out.str(); }
};

}  // namespace

TEST(LazyEmbedder, LoadsOnFirstUseOnceEvenWhenCalledConcurrently) {
  Script s;
  // Long enough for the other threads to arrive while the first load is still running.
  s.load_time = 50ms;
  LazyEmbedder lazy(tiny_spec(), 300s, s.loader(8));
  EXPECT_FALSE(lazy.is_loaded());
  EXPECT_EQ(lazy.id(), "tiny@v1");
  EXPECT_EQ(lazy.dim(), 8u);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<std::string> t = {"text " + std::to_string(i)};
      // Odd threads send queries and even ones passages, so both paths compete for the same load.
      auto r = lazy.embed(views(t), i % 2 ? EmbedKind::Query : EmbedKind::Passage);
      if (r && r->size() == 1 && (*r)[0] == fake_vector(t[0], 8)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(s.loads, 1);
  EXPECT_TRUE(lazy.is_loaded());
}

TEST(LazyEmbedder, AFailedLoadIsRetriedByTheNextRequest) {
  Script s;
  s.fail_loads = 1;
  LazyEmbedder lazy(tiny_spec(), 300s, s.loader(8));
  const std::vector<std::string> t = {"x"};
  auto first = lazy.embed(views(t), EmbedKind::Query);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), "模型不可用：load failed");
  EXPECT_FALSE(lazy.is_loaded());
  ASSERT_TRUE(lazy.embed(views(t), EmbedKind::Query).has_value());
  // Counts attempts, failed ones included: one failure and one success.
  EXPECT_EQ(s.loads, 2);
  EXPECT_TRUE(lazy.is_loaded());
  // An empty passage list touches nothing; an empty query loads and gives nothing.
  Script s2;
  LazyEmbedder lazy2(tiny_spec(), 300s, s2.loader(8));
  EXPECT_TRUE(lazy2.embed({}, EmbedKind::Passage).value().empty());
  EXPECT_FALSE(lazy2.is_loaded());
  EXPECT_TRUE(lazy2.embed({}, EmbedKind::Query).value().empty());
  EXPECT_TRUE(lazy2.is_loaded());
}

TEST(LazyEmbedder, IdleUnloadReleasesOnceAndTheNextRequestLoadsAgain) {
  Script s;
  {
    LazyEmbedder busy(tiny_spec(), 300s, s.loader(8));
    const std::vector<std::string> t = {"x"};
    ASSERT_TRUE(busy.embed(views(t), EmbedKind::Query).has_value());
    EXPECT_FALSE(busy.unload_if_idle());
    EXPECT_TRUE(busy.is_loaded());
  }
  LogCapture log;
  LazyEmbedder lazy(tiny_spec(), 500ms, s.loader(8));
  const std::vector<std::string> t = {"x"};
  ASSERT_TRUE(lazy.embed(views(t), EmbedKind::Passage).has_value());
  EXPECT_FALSE(lazy.unload_if_idle());
  // 600 ms exceeds the 500 ms idle limit. The first unload then releases the model, and the second
  // returns false because nothing is loaded any more.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(lazy.unload_if_idle());
  EXPECT_FALSE(lazy.unload_if_idle());
  EXPECT_FALSE(lazy.is_loaded());
  EXPECT_NE(log.text().find("嵌入模型闲置，已释放 model=tiny@v1"), std::string::npos) << log.text();
  ASSERT_TRUE(lazy.embed(views(t), EmbedKind::Query).has_value());
  EXPECT_TRUE(lazy.is_loaded());
  // The Script is shared with the first embedder: one load there, one for the passage, and one
  // after the unload.
  EXPECT_EQ(s.loads, 3);

  // With a limit of zero a loaded model counts as idle at once, but an embedder that has not
  // loaded still has nothing to release.
  LazyEmbedder zero(tiny_spec(), 0s, s.loader(8));
  EXPECT_FALSE(zero.unload_if_idle()) << "nothing loaded";
  ASSERT_TRUE(zero.warm().has_value());
  EXPECT_TRUE(zero.unload_if_idle());
}

TEST(LazyEmbedder, APassageRequestWaitsForAQueryBetweenSlices) {
  Script s;
  LazyEmbedder lazy(tiny_spec(), 300s, s.loader(8));
  // Loading up front keeps load time out of the ordering that is tested.
  ASSERT_TRUE(lazy.warm().has_value());
  const auto passages = numbered(40);
  std::expected<std::vector<Vector>, ModelError> passage_result;
  {
    std::unique_lock lock(s.m);
    s.hold_queries = true;
  }
  std::thread query([&] {
    const std::vector<std::string> q = {"where"};
    EXPECT_TRUE(lazy.embed(views(q), EmbedKind::Query).has_value());
  });
  {
    // The passage thread may start only once the query is known to be inside the model; otherwise
    // a slice could get there first.
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return s.query_inside; });
  }
  std::thread passage([&] { passage_result = lazy.embed(views(passages), EmbedKind::Passage); });
  // Gives the passage request time to run a slice if nothing held it back. The log is then checked
  // while the query is still inside.
  std::this_thread::sleep_for(60ms);
  {
    std::unique_lock lock(s.m);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"Q"})) << "no passage slice may run while a query is inside";
    s.hold_queries = false;
    s.cv.notify_all();
  }
  query.join();
  passage.join();
  ASSERT_TRUE(passage_result.has_value());
  ASSERT_EQ(passage_result->size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*passage_result)[i], fake_vector(passages[i], 8));
  // 40 passages in slices of eight make five calls, all after the query.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Q", "P8", "P8", "P8", "P8", "P8"}));
}

TEST(LazyEmbedder, AQueryArrivingDuringPassagesGoesNext) {
  Script s;
  s.hold_first_passage = true;
  LazyEmbedder lazy(tiny_spec(), 300s, s.loader(8));
  ASSERT_TRUE(lazy.warm().has_value());
  const auto passages = numbered(40);
  std::thread passage(
      [&] { EXPECT_EQ(lazy.embed(views(passages), EmbedKind::Passage).value().size(), 40u); });
  {
    std::unique_lock lock(s.m);
    s.cv.wait(lock, [&] { return !s.calls.empty(); });  // the first slice holds the model
    // Lets the first slice go on to its 100 ms sleep, during which the query below queues for the
    // model. One slice comes before the query and the remaining four after it.
    s.query_started = true;
    s.cv.notify_all();
  }
  const std::vector<std::string> q = {"where"};
  ASSERT_TRUE(lazy.embed(views(q), EmbedKind::Query).has_value());
  passage.join();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"P8", "Q", "P8", "P8", "P8", "P8"}))
      << "the query waits only for the slice that held the model";
}

TEST(LazyEmbedder, AFailingSliceFailsTheWholeRequest) {
  Script s;
  s.fail_passage_call = 2;
  LazyEmbedder lazy(tiny_spec(), 0s, s.loader(8));
  const auto passages = numbered(40);
  auto r = lazy.embed(views(passages), EmbedKind::Passage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "slice failed");
  // The failing call has index 2, so three of the five slices were tried and the last two never
  // ran.
  EXPECT_EQ(s.calls.size(), 3u);
}

TEST(LazyEmbedder, WarmLoadsOnceAndLogsOnlyThen) {
  Script s;
  LogCapture log;
  LazyEmbedder lazy(tiny_spec(), 300s, s.loader(8));
  ASSERT_TRUE(lazy.warm().has_value());
  ASSERT_TRUE(lazy.warm().has_value());
  EXPECT_EQ(s.loads, 1);
  const std::string text = log.text();
  const auto first = text.find("嵌入模型已预热 model=tiny@v1");
  // Searches past the first hit: the second warm() found the model loaded and must not log again.
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("嵌入模型已预热", first + 1), std::string::npos);
  Script failing;
  failing.fail_loads = 1;
  LazyEmbedder bad(tiny_spec(), 300s, failing.loader(8));
  EXPECT_FALSE(bad.warm().has_value());
  EXPECT_FALSE(bad.is_loaded());
}

// The real thing: files checked at creation, the ONNX model loaded on first use, a damaged file
// failing the load until it is repaired.
TEST(LazyEmbedder, OverGeneratedOnnxModelFiles) {
  tavo_models_test::ModelFixture fx;
  const ModelSpec spec = fx.make("tiny", 16, "", Pooling::Mean);
  ModelSpec missing = spec;
  // A file listed in the spec but absent on disk makes create() itself fail, before any request.
  missing.files.push_back({"absent.bin", std::string(64, '0'), "https://example.invalid/a"});
  auto none = LazyEmbedder::create(fx.models(), missing, 300s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ModelErrorKind::Unavailable);

  auto lazy = LazyEmbedder::create(fx.models(), spec, 300s);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().display();
  EXPECT_FALSE((*lazy)->is_loaded());
  const std::vector<std::string> t = {"Hello world"};
  auto good = (*lazy)->embed(views(t), EmbedKind::Query);
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_TRUE((*lazy)->is_loaded());

  // Damaged after creation: the load fails; repaired: the next request loads.
  const auto model_file = fx.models() / "tiny" / "model_quantized.onnx";
  // The whole file is read into memory before it is overwritten, so the exact bytes can be put
  // back.
  const auto bytes = [&] {
    std::ifstream in(model_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE((*lazy)->unload_if_idle() == false);
  // Created while the files are still good, so its creation passes and the damage is first met by
  // its own load. The other embedder keeps its loaded model and can't show this.
  auto zero_idle = LazyEmbedder::create(fx.models(), spec, 0s).value();
  std::ofstream(model_file, std::ios::binary | std::ios::trunc) << "broken";
  auto bad = zero_idle->embed(views(t), EmbedKind::Query);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ModelErrorKind::ChecksumMismatch);
  std::ofstream(model_file, std::ios::binary | std::ios::trunc) << bytes;
  auto again = zero_idle->embed(views(t), EmbedKind::Query);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The reloaded model must give exactly the vector of the undamaged one.
  EXPECT_EQ(*again, *good);
  // id and dim need no files.
  std::filesystem::remove_all(fx.models() / "tiny");
  EXPECT_EQ(zero_idle->id(), "tiny@v1");
  EXPECT_EQ(zero_idle->dim(), 16u);
}

namespace {

// The second field of statm is the number of resident pages, hence the multiplication by the page
// size. Being resident, it counts only memory actually in RAM, so memory freed but kept by the
// allocator still shows.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(LazyEmbedder, IdleUnloadGivesTheRuntimesMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
  tavo_models_test::ModelFixture fx;
  // A table of vocabulary × 8192 floats: tens of megabytes held by the session while loaded.
  const ModelSpec spec = fx.make("big", 8192, "", Pooling::Mean);
  const std::size_t table_bytes = fx.vocab() * 8192 * sizeof(float);
  auto lazy = LazyEmbedder::create(fx.models(), spec, 0s).value();
  // Taken after create(), which does not load the model, so the growth measured next comes from
  // loading and running it.
  const std::size_t before = resident_bytes();
  const std::vector<std::string> t = {"Hello world"};
  ASSERT_TRUE(lazy->embed(views(t), EmbedKind::Query).has_value());
  const std::size_t loaded = resident_bytes();
  // Half the table's size is the margin on both sides: large enough to stand out from other
  // changes in the process, and loose enough not to demand an exact figure.
  ASSERT_GT(loaded, before + table_bytes / 2) << "the loaded model should hold its weights";
  ASSERT_TRUE(lazy->unload_if_idle());
  const std::size_t after = resident_bytes();
  // Releasing the session object is not enough to pass: the pages themselves must go back to the
  // system, or the resident size would stay near its loaded value.
  EXPECT_LT(after, loaded - table_bytes / 2)
      << "before " << before << " loaded " << loaded << " after " << after;
}
