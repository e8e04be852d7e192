// Vector tables and nearest-neighbour search: models, vectors and codes, the exact scan and the
// bit-index path, undefined distances, purged chunks, and codes agreeing with the stored mean.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "item_rows_support.hpp"
#include "src/store/sqlite/vector_tables.hpp"
#include "tavo_core/store/vector_store.hpp"

namespace {

using namespace store_test;
namespace sq = tavo_core::store::sqlite;
namespace bits = tavo_core::store::bitindex;
using Vec = std::vector<float>;
using Items = std::vector<std::pair<std::int64_t, Vec>>;
using Neighbours = std::vector<std::pair<std::int64_t, float>>;
static_assert(tavo_core::store::VectorStore<SqliteStore>);

std::vector<std::int64_t> ids_of(const Neighbours& n) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, d] : n) ids.push_back(id);
  return ids;
}

struct VectorFixture : ::testing::Test {
  TempDir dir;
  SqliteStore store = open_store(dir / "tavo.db");

  bool index_loaded(const std::string& model) {
    return store.with_bit_indexes([&](sq::BitIndexMap& m) { return m.contains(model); });
  }
  std::optional<std::string> meta(const std::string& key) {
    return unwrap(store.read([&](Connection& c) {
      return c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?1", key);
    }));
  }
  // Every stored code equals the code of its vector against the stored mean.
  void expect_codes_agree_with_mean(const std::string& model) {
    const Vec mean = unwrap(store.vector_mean(model));
    const std::int64_t bad = unwrap(store.read([&](Connection& c) -> std::expected<std::int64_t, StoreError> {
      auto st = c.prepare("SELECT f.v, b.b FROM " + sq::float_table(model) + " f JOIN " +
                          sq::code_table(model) + " b USING (chunk_id)");
      if (!st) return std::unexpected(st.error());
      std::int64_t mismatches = 0;
      while (*st->step()) {
        auto b = st->blob(1);
        if (bits::to_bytes(bits::quantize(sq::decode_f32(st->blob(0)), mean)) !=
            std::vector<std::uint8_t>(b.begin(), b.end())) {
          ++mismatches;
        }
      }
      return mismatches;
    }));
    EXPECT_EQ(bad, 0) << model;
    EXPECT_EQ(unwrap(store.count_vectors(model)),
              writer_value<std::uint64_t>(store, "SELECT count(*) FROM " + sq::code_table(model)));
  }
};

TEST_F(VectorFixture, UnknownModelReadsAsEmpty) {
  const Vec q{1, 0};
  EXPECT_TRUE(unwrap(store.knn("nope", q, 5)).empty());
  EXPECT_EQ(unwrap(store.count_vectors("nope")), 0u);
  EXPECT_EQ(unwrap(store.get_vector("nope", 1)), std::nullopt);
  const std::vector<std::int64_t> ids{3, 3, 1};
  EXPECT_EQ(unwrap(store.missing_vectors("nope", ids)), ids);
  ok(store.delete_vectors("nope", ids));
  auto put = store.put_vectors("nope", Items{{1, q}});
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().is<StoreError::Sqlite>());
  EXPECT_FALSE(store.ensure_bits_loaded("nope").has_value());
  EXPECT_EQ(unwrap(store.current_model()), std::nullopt);
}

TEST_F(VectorFixture, ModelsAreRegisteredSwitchedAndDropped) {
  ok(store.register_model("e5-small.v2", 384));
  ok(store.register_model("e5-small.v2", 768));  // known: the first row stays
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT dim FROM model WHERE id = 'e5-small.v2'"), 384);
  EXPECT_EQ(writer_value<std::string>(store, "SELECT provider FROM model"), "unspecified");
  ok(store.set_current_model("e5-small.v2"));
  ok(store.set_current_model("other"));
  EXPECT_EQ(unwrap(store.current_model()), "other");

  ok(store.put_vectors("e5-small.v2", Items{{1, {1, 2}}, {2, {3, 4}}}));
  ok(store.ensure_bits_loaded("e5-small.v2"));
  ASSERT_TRUE(index_loaded("e5-small.v2"));
  EXPECT_EQ(meta("vec.e5-small.v2.mean"), "[2,3]");
  writer_exec(store, "CREATE TABLE \"vec_e5_small_v2\"(x)");  // a legacy table left behind

  ok(store.drop_model("e5-small.v2"));
  EXPECT_FALSE(index_loaded("e5-small.v2"));
  EXPECT_EQ(meta("vec.e5-small.v2.mean"), std::nullopt);
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM model"), 0);
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'vec%'"),
            0);
  EXPECT_EQ(unwrap(store.current_model()), "other");
}

TEST_F(VectorFixture, PutReplacesAndReadsBack) {
  ok(store.register_model("m", 3));
  ok(store.put_vectors("m", Items{{5, {1, 2, 3}}, {7, {0.1f, -0.5f, 2}}}));
  ok(store.put_vectors("m", Items{{5, {4, 5, 6}}}));
  EXPECT_EQ(unwrap(store.get_vector("m", 5)), (Vec{4, 5, 6}));
  EXPECT_EQ(unwrap(store.get_vector("m", 7)), (Vec{0.1f, -0.5f, 2}));
  EXPECT_EQ(unwrap(store.get_vector("m", 8)), std::nullopt);
  EXPECT_EQ(unwrap(store.count_vectors("m")), 2u);
  const std::vector<std::int64_t> asked{5, 6, 6, 7, 8};
  EXPECT_EQ(unwrap(store.missing_vectors("m", asked)), (std::vector<std::int64_t>{6, 6, 8}));
  ok(store.delete_vectors("m", {}));
  ok(store.delete_vectors("m", std::vector<std::int64_t>{5, 99}));
  EXPECT_EQ(unwrap(store.count_vectors("m")), 1u);
  EXPECT_EQ(writer_value<std::int64_t>(store, "SELECT count(*) FROM \"vecb_m\""), 1);
}

TEST_F(VectorFixture, CodesFollowTheSignUntilAMeanIsStoredThenTheMean) {
  ok(store.register_model("m", 2));
  ok(store.put_vectors("m", Items{{1, {1, -1}}, {2, {3, 1}}}));
  EXPECT_EQ(writer_value<std::int64_t>(
                store, "SELECT hex(b) = '0100000000000000' FROM \"vecb_m\" WHERE chunk_id = 1"),
            1);
  EXPECT_EQ(meta("vec.m.mean"), std::nullopt);

  ok(store.ensure_bits_loaded("m"));  // mean [2, 0]: chunk 1 is below in both components
  EXPECT_EQ(meta("vec.m.mean"), "[2,0]");
  EXPECT_EQ(writer_value<std::int64_t>(
                store, "SELECT hex(b) = '0000000000000000' FROM \"vecb_m\" WHERE chunk_id = 1"),
            1);
  ok(store.put_vectors("m", Items{{3, {2.5f, 0.1f}}}));  // after the mean: taken against it
  expect_codes_agree_with_mean("m");

  // A mean that does not read as an array of numbers counts as absent and is stored anew.
  writer_exec(store, "UPDATE meta SET value = '{\"x\": 1}' WHERE key = 'vec.m.mean'");
  EXPECT_TRUE(unwrap(store.vector_mean("m")).empty());
  store.with_bit_indexes([](sq::BitIndexMap& m) { m.clear(); });
  ok(store.ensure_bits_loaded("m"));
  EXPECT_EQ(meta("vec.m.mean"), "[2.1666667,0.033333335]");  // shortest texts of the f32 values
  expect_codes_agree_with_mean("m");
}

// A NaN component makes a mean that JSON cannot hold; it reads back as none, so the codes stay the
// sign codes that later puts write as well.
TEST_F(VectorFixture, AMeanThatCannotBeStoredLeavesSignCodes) {
  ok(store.register_model("m", 2));
  ok(store.put_vectors("m", Items{{1, {std::nanf(""), 1}}, {2, {3, -1}}}));
  ok(store.ensure_bits_loaded("m"));
  EXPECT_TRUE(unwrap(store.vector_mean("m")).empty());
  ok(store.put_vectors("m", Items{{3, {2, 2}}}));
  expect_codes_agree_with_mean("m");
}

TEST_F(VectorFixture, ExactScanRanksAndLeavesOutUndefinedDistances) {
  ok(store.register_model("m", 2));
  ok(store.put_vectors("m", Items{{1, {1, 0}}, {2, {0, 1}}, {3, {0, 0}}, {4, {1, 1}}, {5, {-1, 0}}}));
  const Vec q{1, 0.1f};
  const Neighbours got = unwrap(store.knn("m", q, 10));
  EXPECT_EQ(ids_of(got), (std::vector<std::int64_t>{1, 4, 2, 5}));  // never the zero vector 3
  EXPECT_NEAR(got[0].second, 0.004963f, 1e-5);
  EXPECT_EQ(ids_of(unwrap(store.knn("m", q, 2))), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(unwrap(store.knn("m", q, 0)).empty());
  EXPECT_TRUE(unwrap(store.knn("m", Vec{0, 0}, 3)).empty());  // a zero query has no neighbours
  EXPECT_FALSE(store.knn("m", Vec{1, 0, 0}, 3).has_value());  // length mismatch is an error
}

// 20 000 random vectors and ten planted near-copies of the query: the ten are the exact top ten,
// and their codes are (almost) the query's, so the bit index must propose all of them.
TEST_F(VectorFixture, ExactScanAt20000AndBitIndexAt20001AgreeOnTheTopResults) {
  constexpr int kDim = 32;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0, 1);
  auto random_vec = [&](float scale) {
    Vec v(kDim);
    for (auto& x : v) x = normal(rng) * scale;
    return v;
  };
  const Vec q = random_vec(1);
  Items items;
  for (std::int64_t id = 1; id <= 20000; ++id) {
    if (id % 2000 == 0) {
      Vec near = q;
      const Vec noise = random_vec(0.01f * float(id / 2000));
      for (int i = 0; i < kDim; ++i) near[i] += noise[i];
      items.emplace_back(id, near);
    } else {
      items.emplace_back(id, random_vec(1));
    }
  }
  ok(store.register_model("m", kDim));
  ok(store.put_vectors("m", items));

  const Neighbours exact = unwrap(store.knn("m", q, 10));
  ASSERT_EQ(exact.size(), 10u);
  EXPECT_FALSE(index_loaded("m"));  // exactly 20 000: the exact scan
  std::vector<std::int64_t> planted;
  for (int i = 1; i <= 10; ++i) planted.push_back(2000 * i);
  auto sorted = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(ids_of(exact)), planted);

  Vec away = q;
  for (auto& x : away) x = -x;
  ok(store.put_vectors("m", Items{{20001, away}}));
  const Neighbours indexed = unwrap(store.knn("m", q, 10));
  EXPECT_TRUE(index_loaded("m"));  // 20 001: the bit index, built with its mean
  EXPECT_TRUE(meta("vec.m.mean").has_value());
  EXPECT_EQ(ids_of(indexed), ids_of(exact));
  for (std::size_t i = 0; i < exact.size(); ++i) EXPECT_FLOAT_EQ(indexed[i].second, exact[i].second);
  EXPECT_EQ(ids_of(unwrap(store.knn_exact("m", q, 10))), ids_of(exact));
  expect_codes_agree_with_mean("m");
}

// All vectors share the query's code and so its estimate, and the index proposes them in slot
// order (ids 1 … n); the closest of those measured is the last one, so the top result reveals how
// many were measured. On this even ramp of distances no estimate rules a candidate out, and the
// rounds run to their bound.
TEST_F(VectorFixture, CandidateCountFollowsK) {
  Items items;
  for (std::int64_t id = 1; id <= 15000; ++id)
    items.emplace_back(id, Vec{1, 1.0f - 0.9f * float(id) / 15000});
  for (std::int64_t id = 15001; id <= 20001; ++id) items.emplace_back(id, Vec{1, 100});  // other code
  ok(store.register_model("m", 2));
  ok(store.put_vectors("m", items));
  const Vec q{1, 0};
  const struct {
    std::uint64_t k;
    std::int64_t top;
  } cases[] = {{1, 4000}, {10, 4000}, {40, 4000}, {45, 4500}, {50, 5000}, {200, 5000}};
  for (const auto& c : cases) {
    const Neighbours got = unwrap(store.knn("m", q, c.k));
    ASSERT_EQ(got.size(), c.k) << c.k;
    EXPECT_EQ(got.front().first, c.top) << c.k;
    EXPECT_EQ(got.back().first, c.top - std::int64_t(c.k) + 1) << c.k;
  }
  EXPECT_TRUE(unwrap(store.knn("m", q, 0)).empty());

  // Equal distances keep the candidates' (slot) order.
  ok(store.put_vectors("m", Items{{1, {1, 0.5f}}, {2, {1, 0.5f}}, {3, {1, 0.5f}}}));
  std::vector<std::int64_t> ties;
  for (const auto& [id, d] : unwrap(store.knn("m", Vec{1, 0.5f}, 3))) ties.push_back(id);
  EXPECT_EQ(ties, (std::vector<std::int64_t>{1, 2, 3}));
}

// Vectors spread evenly over the sphere, where a one-bit code says least about nearness: the
// bit-index path must keep measuring until it has found nearly all of the exact scan's
// neighbours, and report them at their exact distances, nearest first.
TEST_F(VectorFixture, BitIndexPathKeepsRecallOnUniformData) {
  constexpr std::size_t kDim = 64;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto unit = [&] {
    Vec v(kDim);
    float squares = 0;
    for (auto& x : v) {
      x = normal(rng);
      squares += x * x;
    }
    for (auto& x : v) x /= std::sqrt(squares);
    return v;
  };
  Items items;
  for (std::int64_t id = 1; id <= 30000; ++id) items.emplace_back(id, unit());
  ok(store.register_model("m", kDim));
  ok(store.put_vectors("m", items));
  std::size_t found = 0, wanted = 0;
  for (int q = 0; q < 30; ++q) {
    const Vec query = unit();
    const Neighbours exact = unwrap(store.knn_exact("m", query, 10));
    const Neighbours got = unwrap(store.knn("m", query, 10));
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].second, got[i].second);
    for (const auto& [id, d] : got) {
      auto same = [id = id](const auto& e) { return e.first == id; };
      if (auto it = std::find_if(exact.begin(), exact.end(), same); it != exact.end()) {
        EXPECT_EQ(d, it->second) << id;
        ++found;
      }
    }
    wanted += exact.size();
  }
  EXPECT_TRUE(index_loaded("m"));
  EXPECT_GE(double(found) / double(wanted), 0.95) << found << " of " << wanted;
}

TEST_F(VectorFixture, ZeroVectorsNeverRankOnTheBitIndexPath) {
  Items items;
  for (std::int64_t id = 1; id <= 20001; ++id) items.emplace_back(id, Vec{1, float(id % 100) / 50, 1});
  items[0].second = {0, 0, 0};
  ok(store.register_model("m", 3));
  ok(store.put_vectors("m", items));
  const Neighbours got = unwrap(store.knn("m", Vec{-1, -1, -1}, 5));
  ASSERT_TRUE(index_loaded("m"));
  ASSERT_EQ(got.size(), 5u);
  for (const auto& [id, d] : got) EXPECT_NE(id, 1);
  EXPECT_TRUE(unwrap(store.knn("m", Vec{0, 0, 0}, 5)).empty());
}

TEST_F(VectorFixture, PurgedAndDeletedChunksNeverComeBack) {
  tavo_core::model::Hash h;
  h.bytes.fill(7);
  std::vector<tavo_core::model::ChunkText> texts(3, {"text", 1});
  ok(store.put_content(h, "text/plain", {}, texts));
  auto purged = unwrap(store.chunk_ids_from(h, 0));
  std::sort(purged.begin(), purged.end());
  ASSERT_EQ(purged.size(), 3u);

  Items items;
  for (std::int64_t id = 100; id < 20200; ++id) items.emplace_back(id, Vec{1, float(id % 97 + 1), 2});
  for (std::int64_t id : purged) items.emplace_back(id, Vec{1, 0, 2});  // the best matches
  ok(store.register_model("m", 3));
  ok(store.put_vectors("m", items));
  const Vec q{1, 0, 2};
  auto before = ids_of(unwrap(store.knn("m", q, 3)));
  std::sort(before.begin(), before.end());
  ASSERT_EQ(before, purged);
  ASSERT_TRUE(index_loaded("m"));

  // Purged inside a write while the loaded index still holds the ids.
  ok(store.write([&](Connection& c) {
    const std::vector<std::string> models{"m"};
    return SqliteStore::purge_content(c, h.bytes, models);
  }));
  auto has_any = [](const Neighbours& n, const std::vector<std::int64_t>& ids) {
    return std::any_of(n.begin(), n.end(),
                       [&](const auto& p) { return std::count(ids.begin(), ids.end(), p.first) > 0; });
  };
  for (std::uint64_t k : {3u, 10u, 60u}) {
    const Neighbours got = unwrap(store.knn("m", q, k));
    EXPECT_EQ(got.size(), k);
    EXPECT_FALSE(has_any(got, purged)) << k;
  }
  // delete_vectors takes ids out of the loaded index; neither path sees them again.
  const Vec like_100{1, 4, 2};  // 100, 197, 294, … share this vector
  ASSERT_EQ(unwrap(store.knn("m", like_100, 2)).front().first, 100);
  const std::vector<std::int64_t> gone{100, 197};
  ok(store.delete_vectors("m", gone));
  ASSERT_GT(unwrap(store.count_vectors("m")), SqliteStore::kExactScanLimit);
  const Neighbours indexed = unwrap(store.knn("m", like_100, 50));
  EXPECT_EQ(indexed.front().first, 294);
  EXPECT_FALSE(has_any(indexed, gone));
  EXPECT_FALSE(has_any(unwrap(store.knn_exact("m", like_100, 50)), gone));
  EXPECT_FALSE(has_any(unwrap(store.knn_exact("m", q, 50)), purged));
}

TEST_F(VectorFixture, WarmUpLoadsOnlyLargeCurrentModels) {
  ok(store.warm_vector_index());  // no current model
  Items items;
  for (std::int64_t id = 1; id <= 20000; ++id) items.emplace_back(id, Vec{float(id % 13), 1});
  ok(store.register_model("m", 2));
  ok(store.put_vectors("m", items));
  ok(store.set_current_model("m"));
  ok(store.warm_vector_index());
  EXPECT_FALSE(index_loaded("m"));
  ok(store.put_vectors("m", Items{{20001, {1, 1}}}));
  ok(store.warm_vector_index());
  EXPECT_TRUE(index_loaded("m"));
}

// Runs `other` on a second thread the first time the store reaches `at`, and lets the store go
// on only when `other` has finished or is waiting for the writer that this thread holds: the
// interleaving is certain, not likely.
class Interleave {
 public:
  Interleave(SqliteStore& store, SqliteStore::TestPoint at, std::function<void()> other) : store_(store) {
    store_.set_test_hook([this, at, other = std::move(other)](SqliteStore::TestPoint p) {
      if (p == SqliteStore::TestPoint::WriterBusy) return notify(waiting_);
      if (p != at || started_) return;
      started_ = true;
      thread_ = std::thread([this, other] {
        other();
        notify(done_);
      });
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_ || waiting_; }));
    });
  }
  ~Interleave() {
    if (thread_.joinable()) thread_.join();
    store_.set_test_hook({});
  }
  bool started() const { return started_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void notify(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    cv_.notify_all();
  }
  SqliteStore& store_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false, done_ = false, waiting_ = false;
  std::thread thread_;
};

Items offset_vectors(std::int64_t from, int n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  Items items;
  for (int i = 0; i < n; ++i) {
    Vec v(8);
    for (auto& x : v) x = u(rng) + 0.5f;  // a mean well away from 0, so sign codes differ from it
    items.emplace_back(from + i, v);
  }
  return items;
}

// A put has read "no mean" when the first mean is computed: the mean and the rewriting of every
// code must wait for the put to commit, else its sign codes would stay beside codes taken
// against the mean.
TEST_F(VectorFixture, TheFirstMeanWaitsForAPutThatReadNone) {
  std::mt19937 rng(3);
  ok(store.register_model("m", 8));
  ok(store.put_vectors("m", offset_vectors(0, 500, rng)));
  const Items late = offset_vectors(1000, 5, rng);
  Interleave interleave(store, SqliteStore::TestPoint::PutMeanRead,
                        [&] { ok(store.ensure_bits_loaded("m")); });
  ok(store.put_vectors("m", late));
  interleave.join();
  ASSERT_TRUE(interleave.started());
  EXPECT_FALSE(unwrap(store.vector_mean("m")).empty());
  expect_codes_agree_with_mean("m");
  EXPECT_EQ(store.with_bit_indexes([&](sq::BitIndexMap& m) { return m.at("m").size(); }), 505u);
}

// A put commits while the index is being loaded: it must wait until the index is in the map (and
// then update it), else it would find no index to update and its chunks would be missing from
// the loaded index for good.
TEST_F(VectorFixture, APutCannotSlipBetweenReadingTheCodesAndLoadingTheIndex) {
  std::mt19937 rng(4);
  ok(store.register_model("m", 8));
  ok(store.put_vectors("m", offset_vectors(0, 500, rng)));
  const Items late = offset_vectors(1000, 5, rng);
  Interleave interleave(store, SqliteStore::TestPoint::IndexCodesRead,
                        [&] { ok(store.put_vectors("m", late)); });
  ok(store.ensure_bits_loaded("m"));
  interleave.join();
  ASSERT_TRUE(interleave.started());
  expect_codes_agree_with_mean("m");
  EXPECT_EQ(store.with_bit_indexes([&](sq::BitIndexMap& m) { return m.at("m").size(); }), 505u);
}

}  // namespace
