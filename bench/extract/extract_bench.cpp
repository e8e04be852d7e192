// Level-1-like throughput on small text files: per file extract_isolated (one thread per file,
// as the pipeline does it) and chunking, from 1 and from 4 calling threads, in three set-ups:
//   in-process      DefaultExtractor without worker processes;
//   boundary        DefaultExtractor with worker processes, as the service runs it (text stays
//                   in-process, so this measures what the boundary costs text files);
//   text-in-worker  every file sent to a worker process, to show the price of the crossing
//                   itself (what a native format pays on top of its parser).
// The program is its own worker executable.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/extract/route.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_core/index/chunk.hpp"

using namespace tavo_core::extract;
namespace fs = std::filesystem;

namespace {

// Opens and routes like extract_file, then sends every route (text included) to a worker.
class AllInWorker final : public Extractor {
 public:
  explicit AllInWorker(std::shared_ptr<ExtractSandbox> s) : sandbox_(std::move(s)) {}
  ExtractResult extract(const fs::path& path, const ExtractLimits& limits) const override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(ExtractError::last_os_error());
    std::string head(8192, '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto d = detect(head, file_extension(path.filename().native()));
    ExtractResult r = d ? sandbox_->run(fd, route_name(d->route), limits, path) : std::unexpected(d.error());
    ::close(fd);
    return r;
  }

 private:
  std::shared_ptr<ExtractSandbox> sandbox_;
};

std::vector<fs::path> make_files(const fs::path& dir, int count) {
  const char* words[] = {"项目",    "预算", "合同", "会议", "report", "budget",
                         "meeting", "the",  "of",   "数据", "分析"};
  const char* exts[] = {".txt", ".md", ".py", ".log"};
  std::mt19937 rng(7);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    std::string text = (i % 3 == 0) ? "第一章 总则\n" : "# Notes\n";
    const std::size_t size = 500 + rng() % 7500;
    while (text.size() < size) {
      text += words[rng() % std::size(words)];
      text += (rng() % 12 == 0) ? "。\n" : " ";
    }
    files.push_back(dir / ("f" + std::to_string(i) + exts[i % 4]));
    std::ofstream(files.back(), std::ios::binary) << text;
  }
  return files;
}

double run(const std::shared_ptr<const Extractor>& ex, const std::vector<fs::path>& files, int threads) {
  std::atomic<std::size_t> next{0}, failures{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < files.size();) {
        const auto r = extract_isolated(ex, files[i], ExtractLimits{});
        if (!r) {
          ++failures;
          continue;
        }
        const auto c = tavo_core::index::chunk::chunk(r->text, r->sections, {});
        if (c.chunks.empty()) ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures) std::fprintf(stderr, "%zu failures\n", failures.load());
  return static_cast<double>(files.size()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = worker_main(argc, argv, default_worker_table()); rc >= 0) return rc;
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path dir = fs::temp_directory_path() / ("bench-extract-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto files = make_files(dir, count);

  SandboxOptions options;
  options.executable = fs::read_symlink("/proc/self/exe");
  auto sandbox = std::make_shared<ExtractSandbox>(options);
  const std::pair<const char*, std::shared_ptr<const Extractor>> setups[] = {
      {"in-process", std::make_shared<DefaultExtractor>()},
      {"boundary", std::make_shared<DefaultExtractor>(sandbox)},
      {"text-in-worker", std::make_shared<AllInWorker>(sandbox)},
  };
  std::printf("%d small text files (0.5-8 KB), best of %d interleaved rounds, files per second\n", count,
              rounds);
  // Rounds alternate between the set-ups, so load from other processes on the machine spreads
  // over all of them instead of favouring whichever ran in a quiet moment.
  double best[3][2] = {};
  for (const auto& [name, ex] : setups) run(ex, files, 4);  // page cache and workers warm
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < std::size(setups); ++k) {
      best[k][0] = std::max(best[k][0], run(setups[k].second, files, 1));
      best[k][1] = std::max(best[k][1], run(setups[k].second, files, 4));
    }
  }
  std::printf("%-16s %12s %12s\n", "setup", "1 thread", "4 threads");
  for (std::size_t k = 0; k < std::size(setups); ++k) {
    std::printf("%-16s %12.0f %12.0f\n", setups[k].first, best[k][0], best[k][1]);
  }
  fs::remove_all(dir);
}
