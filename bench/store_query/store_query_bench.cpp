// Store query benchmark: nearest-neighbour search (bit index against exact scan), file-name
// search over a million items, queue claims from four threads, and the memory a full vacuum needs.
// Prints a report; decides nothing. See README.md for what each figure means.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datagen.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_core/store/textnorm.hpp"
#include "tavo_platform/expected.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_core::store::sqlite::SqliteStore;
using Clock = std::chrono::steady_clock;

// The defaults describe the full run; main overwrites single fields from the command line before
// anything is measured.
struct Options {
  std::vector<std::size_t> vector_counts{100000, 500000};
  std::size_t dim = 384;
  std::size_t knn_queries = 100;
  // Noise around the topic centres, per component relative to the centre's: the mean cosine of
  // two vectors of one topic is about 1 / (1 + spread²): 0.74 for 0.6 (topics stand apart), 0.41
  // for 1.2, 0.14 for 2.5 (barely above the ±0.05 of unrelated 384-dimensional vectors).
  std::vector<float> spreads{0.6f, 1.2f, 2.5f};
  std::size_t title_items = 1000000;
  std::size_t title_queries = 2000;
  std::size_t queue_jobs = 100000;
  bool vacuum = true;
  bool run_knn = true, run_titles = true;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double median = 0, p95 = 0, mean = 0;
};
// Takes its samples by value because it sorts them. An empty list gives zeros, which also keeps
// the mean from dividing by zero.
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Picks the nearest sample instead of interpolating. With 100 samples, q = 0.95 gives 0.95 * 99
  // + 0.5 = 94.55, cut to index 94, the 95th smallest.
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.95), std::accumulate(v.begin(), v.end(), 0.0) / double(v.size())};
}

// Unwraps a result or ends the process with the error on stderr. std::exit does not unwind the
// stack, so scratch folders stay on disk after a failure. The value is moved out, not copied.
template <typename T>
T must(std::expected<T, tavo_core::store::StoreError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
  return std::move(*r);
}
void must(std::expected<void, tavo_core::store::StoreError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

// Returns an empty folder even when the same name was used before in this process, which happens
// when one vector count runs with several spreads.
fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / fmt::format("tavo-store-query-bench-{}-{}", ::getpid(), name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// ---- nearest neighbours ------------------------------------------------------------------------

void bench_knn(const Options& o, std::size_t n, float spread, const fs::path& dir, bool keep) {
  const std::string model = "bench-384";
  SqliteStore store = must(SqliteStore::open(dir / "tavo.db"), "open");
  must(store.register_model(model, o.dim), "register_model");
  // The seed depends only on n, so the runs with different spreads at one count share the same
  // topic centres and differ in the noise around them.
  bench_data::VectorGen gen(o.dim, /*topics=*/1000, /*seed=*/n);

  auto t0 = Clock::now();
  constexpr std::size_t kBatch = 5000;
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::vector<std::pair<std::int64_t, std::vector<float>>> items;
    // Ids start at 1 while i starts at 0. Batches keep only 5000 vectors in memory at a time, and
    // min shortens the last one: 12000 vectors go in as 5000, 5000 and 2000.
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i)
      items.emplace_back(std::int64_t(i + 1), gen.next(spread));
    must(store.put_vectors(model, items), "put_vectors");
  }
  const double load_s = ms_since(t0) / 1000;
  t0 = Clock::now();
  // Loading the bit codes here gives them a figure of their own and keeps that cost out of the
  // first timed search.
  must(store.ensure_bits_loaded(model), "ensure_bits_loaded");
  const double first_ms = ms_since(t0);

  // The brute-force reference: every vector in one float32 matrix in memory, the cosine
  // distance to each computed on all hardware threads (what numpy's matrix-vector product and an
  // argpartition do), the k best kept.
  std::vector<float> matrix;
  std::vector<float> norms;
  {
    // Reserving up front avoids regrowing a very large block: 500000 vectors of 384 floats take
    // 768 MB, and a regrow would briefly hold two copies.
    matrix.reserve(n * o.dim);
    must(store.read([&](tavo_core::store::sqlite::Connection& c)
                        -> std::expected<void, tavo_core::store::StoreError> {
      // The table name is written out and goes with the model name above, so the two have to
      // change together.
      auto st = TAVO_TRY(c.prepare(fmt::format("SELECT v FROM \"vecf_bench_384\" ORDER BY chunk_id")));
      return st.each_row([&](const auto& row) {
        const auto b = row.blob(0);
        const auto* f = reinterpret_cast<const float*>(b.data());
        // Rows are packed end to end, so vector i starts at i * dim. That holds only if each blob
        // has exactly dim floats.
        matrix.insert(matrix.end(), f, f + b.size() / sizeof(float));
      });
    }),
         "read matrix");
    // Row lengths are computed once, outside the timing, so each query costs one dot product per
    // row plus its own length.
    norms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      float s2 = 0;
      for (std::size_t d = 0; d < o.dim; ++d) s2 += matrix[i * o.dim + d] * matrix[i * o.dim + d];
      norms[i] = std::sqrt(s2);
    }
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Returns the positions of the k nearest rows, counted from 0, not their ids. The caller drops
  // the result, since this search is run only for its time.
  auto brute = [&](const std::vector<float>& q, std::size_t k) {
    float qn = 0;
    for (float x : q) qn += x * x;
    qn = std::sqrt(qn);
    std::vector<float> dist(n);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // Multiplying before dividing covers every row once even when n does not divide evenly: 10
        // rows on 4 threads split as 0-2, 2-5, 5-7 and 7-10, each end excluded. The slices do not
        // overlap, so the threads write dist without a lock.
        for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
          // Sixteen partial sums, as a BLAS kernel keeps them, so the compiler can use vector
          // instructions without reordering a single sum.
          const float* row = &matrix[i * o.dim];
          float part[16] = {};
          std::size_t d = 0;
          for (; d + 16 <= o.dim; d += 16)
            for (std::size_t j = 0; j < 16; ++j) part[j] += row[d + j] * q[d + j];
          float dot = 0;
          // Adds the components left over when dim is not a multiple of 16. For 384 = 24 * 16
          // there are none; for 1000 the last 8 are added here.
          for (; d < o.dim; ++d) dot += row[d] * q[d];
          for (float x : part) dot += x;
          dist[i] = 1.0f - dot / (norms[i] * qn);
        }
      });
    }
    // All distances must be in place before the selection below reads them.
    for (auto& t : pool) t.join();
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    // Moves the k smallest distances to the front without sorting them, which is cheaper than a
    // full sort. It needs k <= n, or the middle iterator would lie past the end.
    std::nth_element(idx.begin(), idx.begin() + k, idx.end(),
                     [&](auto a, auto b) { return dist[a] < dist[b]; });
    idx.resize(k);
    return idx;
  };

  std::vector<double> bit_ms, exact_ms, brute_ms, recall;
  // The three searches get the same query one after another and are timed separately, so their
  // figures can be compared.
  for (std::size_t q = 0; q < o.knn_queries; ++q) {
    const std::vector<float> query = gen.next(spread);
    t0 = Clock::now();
    brute(query, 10);
    brute_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto bit = must(store.knn(model, query, 10), "knn");
    bit_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto exact = must(store.knn_exact(model, query, 10), "knn_exact");
    exact_ms.push_back(ms_since(t0));
    // The exact search supplies the true neighbours, and recall is the share of them the bit index
    // also found: 9 of 10 gives 0.9. The max with 1 avoids dividing by zero when the exact search
    // finds nothing, and recall is then 0.
    std::set<std::int64_t> truth;
    for (const auto& [id, d] : exact) truth.insert(id);
    std::size_t hit = 0;
    for (const auto& [id, d] : bit) hit += truth.count(id);
    recall.push_back(double(hit) / double(std::max<std::size_t>(truth.size(), 1)));
  }
  const Stats b = stats(bit_ms), e = stats(exact_ms), f = stats(brute_ms), r = stats(recall);
  fmt::print(
      "knn  n={:>7}  dim={}  topic spread {:.1f}  stored in {:.1f} s; mean + codes + index load {:.0f} ms\n",
      n, o.dim, spread, load_s, first_ms);
  fmt::print("     bit index + exact re-rank              median {:7.2f} ms  p95 {:7.2f} ms\n", b.median,
             b.p95);
  fmt::print("     exact scan                             median {:7.2f} ms  p95 {:7.2f} ms\n", e.median,
             e.p95);
  fmt::print("     brute force in memory ({} threads)      median {:7.2f} ms  p95 {:7.2f} ms\n", threads,
             f.median, f.p95);
  fmt::print("     recall@10 of the bit index vs exact    mean {:.3f}  median {:.2f}  ({} queries)\n", r.mean,
             r.median, o.knn_queries);
  // With keep set, the database stays on disk for bench_vacuum, and main removes the folder
  // afterwards.
  if (!keep) fs::remove_all(dir);
}

// ---- memory of a full vacuum --------------------------------------------------------------------

struct Rss {
  long rss_kb = 0, anon_kb = 0, file_kb = 0;
};
// Reads lines made of a key, blanks, a number and a unit. atol skips the blanks and stops at the
// unit. A key the kernel does not list leaves its field at 0.
Rss read_rss() {
  std::ifstream f("/proc/self/status");
  Rss r;
  std::string line;
  while (std::getline(f, line)) {
    auto val = [&](const char* key, long& out) {
      if (line.rfind(key, 0) == 0) out = std::atol(line.c_str() + std::strlen(key));
    };
    val("VmRSS:", r.rss_kb);
    val("RssAnon:", r.anon_kb);
    val("RssFile:", r.file_kb);
  }
  return r;
}

// Runs `work` while sampling resident memory every 2 ms; the peak rise above the start.
template <typename Work>
Rss peak_rise(Work work) {
  // The baseline is read before the sampler starts, and the peak begins at that value, so no rise
  // can be negative.
  const Rss start = read_rss();
  std::atomic<bool> done{false};
  Rss peak = start;
  std::thread sampler([&] {
    while (!done.load()) {
      const Rss now = read_rss();
      // Each figure keeps its own maximum, so the three may come from different moments and need
      // not add up. A spike shorter than the 2 ms pause can be missed.
      peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
      peak.anon_kb = std::max(peak.anon_kb, now.anon_kb);
      peak.file_kb = std::max(peak.file_kb, now.file_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  // Only the sampler writes peak while it runs, so it has to be joined before peak is read. This
  // is what makes a lock unnecessary.
  sampler.join();
  return {peak.rss_kb - start.rss_kb, peak.anon_kb - start.anon_kb, peak.file_kb - start.file_kb};
}

void bench_vacuum(const fs::path& dir) {
  const fs::path db = dir / "tavo.db";
  {
    SqliteStore store = must(SqliteStore::open(db), "open");
    // Free a third of the pages so the vacuum has something to do.
    std::vector<std::int64_t> ids;
    // Takes ids 1, 4, 7 and so on, 166667 in all, which fits the largest default count of 500000
    // vectors with ids from 1.
    for (std::int64_t id = 1; id <= 500000; id += 3) ids.push_back(id);
    must(store.delete_vectors("bench-384", ids), "delete_vectors");
    // The checkpoint moves the write-ahead log into the main file, and the end of the block closes
    // the store. The size and the copy taken next depend on this, as both look at tavo.db alone.
    must(store.wal_checkpoint_truncate(), "checkpoint");
  }
  const auto before = fs::file_size(db);
  const fs::path copy = dir / "copy.db";
  // The copy is made before the first vacuum, so both vacuums start from the same pages.
  fs::copy_file(db, copy);

  SqliteStore store = must(SqliteStore::open(db), "open");
  double ms = 0;
  const Rss store_rise = peak_rise([&] {
    // The clock sits inside the measured work, so starting and joining the sampler thread does not
    // count towards the vacuum time.
    auto t0 = Clock::now();
    must(store.vacuum(), "vacuum");
    ms = ms_since(t0);
  });
  const auto after = fs::file_size(db);

  // The same VACUUM on a plain connection with temporary storage in memory, for comparison.
  sqlite3* raw = nullptr;
  sqlite3_open(copy.c_str(), &raw);
  // A negative cache_size is in KiB, so -65536 allows 64 MiB of page cache; the mmap limit is 256
  // MiB.
  sqlite3_exec(raw, "PRAGMA temp_store = MEMORY; PRAGMA mmap_size = 268435456; PRAGMA cache_size = -65536;",
               nullptr, nullptr, nullptr);
  const Rss memory_rise = peak_rise([&] { sqlite3_exec(raw, "VACUUM", nullptr, nullptr, nullptr); });
  sqlite3_close(raw);

  fmt::print("vacuum  file {:.0f} MB -> {:.0f} MB in {:.1f} s\n", before / 1e6, after / 1e6, ms / 1000);
  fmt::print(
      "     store vacuum (temp_store FILE):   resident rise {:6.0f} MB (anonymous {:4.0f} MB, file-backed "
      "{:4.0f} MB)\n",
      store_rise.rss_kb / 1024.0, store_rise.anon_kb / 1024.0, store_rise.file_kb / 1024.0);
  fmt::print(
      "     plain VACUUM, temp_store MEMORY:  resident rise {:6.0f} MB (anonymous {:4.0f} MB, file-backed "
      "{:4.0f} MB)\n",
      memory_rise.rss_kb / 1024.0, memory_rise.anon_kb / 1024.0, memory_rise.file_kb / 1024.0);
}

// ---- file-name search -------------------------------------------------------------------------

const char* statement_of(std::string_view query) {
  namespace tn = tavo_core::store::textnorm;
  // The label is worked out from the query text, not reported by the search, so the groups mean
  // something only while these tests agree with how search_title picks its statement.
  auto [operand, short_words] = tn::title_match_expr(query);
  if (operand) return short_words.empty() ? "trigram" : "trigram+LIKE";
  if (tn::title_short_expr(short_words)) return "bigram";
  return short_words.empty() ? "none" : "LIKE";
}

// Puts all items under one source, between begin_bulk_load and end_bulk_load. The fixed seeds of
// both generators repeat the same items on every run.
void fill_items(const SqliteStore& store, std::size_t n) {
  const std::int64_t source = must(store.ensure_source("fs", "/bench"), "ensure_source");
  must(store.begin_bulk_load(), "begin_bulk_load");
  bench_data::TitleGen titles(11);
  std::mt19937_64 rng(5);
  constexpr std::size_t kBatch = 20000;
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::vector<tavo_core::model::ItemMeta> metas;
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      tavo_core::model::ItemMeta m;
      m.title = titles.next();
      m.uri = fmt::format("file:///bench/{}/{}", i / 1000, i);
      m.kind = "other";
      m.size = rng() % 10000000;
      m.modified_at = 1500000000 + std::int64_t(rng() % 300000000);
      metas.push_back(std::move(m));
    }
    must(store.upsert_items(source, metas), "upsert_items");
  }
  must(store.end_bulk_load(), "end_bulk_load");
}

void bench_titles(const Options& o, const SqliteStore& store) {
  bench_data::TitleGen gen(99);
  std::map<std::string, std::vector<double>> by_kind;
  std::vector<double> all;
  std::size_t hits = 0;
  for (std::size_t q = 0; q < o.title_queries; ++q) {
    const std::string query = gen.query();
    const auto t0 = Clock::now();
    hits += must(store.search_title(query, 50), "search_title").size();
    const double ms = ms_since(t0);
    all.push_back(ms);
    // The query is classified after its time has been taken, so that work is not part of the
    // figure.
    by_kind[statement_of(query)].push_back(ms);
  }
  const Stats s = stats(all);
  fmt::print("search_title  {} items, {} queries, limit 50 (mean {:.1f} hits)\n", o.title_items,
             o.title_queries, double(hits) / double(o.title_queries));
  fmt::print("     all queries        median {:6.2f} ms  p95 {:6.2f} ms\n", s.median, s.p95);
  for (const auto& [kind, v] : by_kind) {
    const Stats k = stats(v);
    fmt::print("     {:<18} median {:6.2f} ms  p95 {:6.2f} ms  ({} queries)\n", kind, k.median, k.p95,
               v.size());
  }
}

// ---- queue ------------------------------------------------------------------------------------

void bench_queue(const Options& o, const SqliteStore& store) {
  std::mt19937_64 rng(3);
  // The first round only claims; the second also completes each job, so the difference between the
  // two rates shows what completing costs.
  for (int round = 0; round < 2; ++round) {
    const bool with_complete = round == 1;
    // Both rounds use ids 1 to queue_jobs. The third field runs from 0.0 to 99.9 in steps of 0.1:
    // a draw of 537 gives 53.7.
    std::vector<std::tuple<std::int64_t, std::uint8_t, double>> jobs;
    for (std::size_t i = 1; i <= o.queue_jobs; ++i)
      jobs.emplace_back(std::int64_t(i), 1, double(rng() % 1000) / 10);
    auto t0 = Clock::now();
    must(store.enqueue_many(jobs), "enqueue_many");
    const double enqueue_ms = ms_since(t0);

    std::atomic<std::size_t> claimed{0};
    std::vector<std::thread> claimers;
    t0 = Clock::now();
    for (int t = 0; t < 4; ++t) {
      claimers.emplace_back([&] {
        for (;;) {
          auto got = store.claim(1, 1);
          // Nothing is enqueued while the claimers run, so an empty result means the queue has run
          // dry. A failed claim ends the thread too, which is why the report prints the number of
          // claims actually made.
          if (!got || got->empty()) return;
          claimed += got->size();
          if (with_complete) must(store.complete(got->front().id), "complete");
        }
      });
    }
    for (auto& c : claimers) c.join();
    const double s = ms_since(t0) / 1000;
    if (!with_complete) {
      fmt::print("queue  {} jobs enqueued in {:.0f} ms ({:.0f} jobs/s)\n", o.queue_jobs, enqueue_ms,
                 double(o.queue_jobs) / enqueue_ms * 1000);
      // The second round enqueues the same ids again, so the table is emptied to give both rounds
      // the same start.
      must(store.write(
               [](tavo_core::store::sqlite::Connection& c) { return c.exec("DELETE FROM index_queue"); }),
           "clear");
    }
    fmt::print("     4 claimers, claim(1, 1){}: {:.0f} claims/s ({} claims in {:.1f} s)\n",
               with_complete ? " + complete" : "", double(claimed) / s, claimed.load(), s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // keep migration and index-build lines out of the report
  // Arguments apply from left to right and later ones win: --knn-n after --small changes only the
  // vector count, while before it the count is overwritten. Unknown arguments are ignored.
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {  // a quick smoke run
      o.vector_counts = {30000};
      o.knn_queries = 20;
      o.title_items = 50000;
      o.title_queries = 200;
      o.queue_jobs = 10000;
      o.vacuum = false;
    } else if (std::strcmp(argv[i], "--knn-only") == 0) {
      o.run_titles = false;
    } else if (std::strcmp(argv[i], "--titles-only") == 0) {  // file names and queue
      o.run_knn = false;
    } else if (std::strcmp(argv[i], "--knn-n") == 0 && i + 1 < argc) {  // one vector count
      o.vector_counts = {static_cast<std::size_t>(std::atol(argv[++i]))};
    } else if (std::strcmp(argv[i], "--spread") == 0 && i + 1 < argc) {  // one topic spread
      o.spreads = {static_cast<float>(std::atof(argv[++i]))};
    } else if (std::strcmp(argv[i], "--no-vacuum") == 0) {
      o.vacuum = false;
    }
  }
  fmt::print("store_query benchmark (sqlite {})\n\n", sqlite3_libversion());
  for (std::size_t n : o.run_knn ? o.vector_counts : std::vector<std::size_t>{}) {
    for (float spread : o.spreads) {
      // The vacuum runs on the largest database of the first spread.
      const bool vacuum_here = o.vacuum && n == o.vector_counts.back() && spread == o.spreads.front();
      // The folder name leaves out the spread, so scratch clears what the previous spread may have
      // left under it.
      const fs::path dir = scratch(fmt::format("knn-{}", n));
      bench_knn(o, n, spread, dir, vacuum_here);
      if (vacuum_here) {
        bench_vacuum(dir);
        fs::remove_all(dir);
      }
      fmt::print("\n");
      // Output to a pipe or file is buffered, so flushing shows each finished block during a long
      // run.
      std::fflush(stdout);
    }
  }
  if (o.run_titles) {
    const fs::path dir = scratch("titles");
    // The title and queue benchmarks share this store, so the queue is measured in a database that
    // already holds all the items.
    SqliteStore store = must(SqliteStore::open(dir / "tavo.db"), "open");
    const auto t0 = Clock::now();
    fill_items(store, o.title_items);
    fmt::print("{} items stored (bulk load) in {:.1f} s\n", o.title_items, ms_since(t0) / 1000);
    bench_titles(o, store);
    fmt::print("\n");
    std::fflush(stdout);
    bench_queue(o, store);
    fs::remove_all(dir);
  }
  return 0;
}
