// Opening the store (new and existing database) and bit-index search throughput.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavo_core/store/bitindex.hpp"
#include "tavo_core/store/sqlite/store.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_core::store::sqlite::SqliteStore;
namespace bi = tavo_core::store::bitindex;

// The process id and a counter that goes up on each call keep folders apart, both between running
// processes and between benchmarks in one process.
fs::path scratch_folder() {
  static std::atomic<int> n{0};
  fs::path p =
      fs::temp_directory_path() / ("tavo-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  // Process ids get reused, so a folder of the same name may remain from an earlier run. A missing
  // folder is no error for remove_all.
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The opened store is a local, so it is destroyed on return and the timed loops measure opening
// and closing together.
void open_or_abort(benchmark::State& state, const fs::path& p) {
  auto s = SqliteStore::open(p);
  if (!s) state.SkipWithError(s.error().message().c_str());
}

void OpenFresh(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  int i = 0;
  for (auto _ : state) {
    // Each pass takes a new name (f0, f1, ...), so open never meets a database from an earlier
    // pass.
    open_or_abort(state, dir / ("f" + std::to_string(i++)) / "tavo.db");
  }
  fs::remove_all(dir);
}
BENCHMARK(OpenFresh)->Unit(benchmark::kMillisecond);

void OpenExisting(benchmark::State& state) {
  const fs::path dir = scratch_folder();
  const fs::path p = dir / "tavo.db";
  // This untimed open creates the database, so the loop below measures only reopening it.
  open_or_abort(state, p);
  for (auto _ : state) open_or_abort(state, p);
  fs::remove_all(dir);
}
BENCHMARK(OpenExisting)->Unit(benchmark::kMillisecond);

std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (auto& x : v) x = d(rng);
  return v;
}

void BitIndexNearest(benchmark::State& state) {
  const auto dim = static_cast<std::size_t>(state.range(0));
  const auto k = static_cast<std::uint64_t>(state.range(1));
  constexpr std::size_t kCodes = 100000;
  std::mt19937 rng(7);
  // The width is in 64-bit words, rounded up: 384 dimensions take 6 words, 1024 take 16.
  bi::BitIndex index((dim + 63) / 64);
  for (std::size_t i = 0; i < kCodes; ++i)
    index.upsert(static_cast<std::int64_t>(i), bi::quantize(random_vector(rng, dim), {}));
  std::vector<std::vector<std::uint64_t>> queries;
  for (int q = 0; q < 16; ++q) queries.push_back(bi::quantize(random_vector(rng, dim), {}));
  std::size_t q = 0;
  for (auto _ : state) {
    // The 16 queries are quantised before the loop and used in turn, so only the search itself is
    // timed.
    auto ids = index.nearest(queries[q++ % queries.size()], k);
    benchmark::DoNotOptimize(ids.data());
  }
  // One search counts as kCodes items, so 10 iterations report 1,000,000 items and the rate reads
  // as codes covered per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCodes));
}
BENCHMARK(BitIndexNearest)
    ->ArgNames({"dim", "k"})
    ->Args({384, 100})
    ->Args({384, 5000})
    ->Args({1024, 100})
    ->Args({1024, 5000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // every fresh open logs its eleven migrations
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
