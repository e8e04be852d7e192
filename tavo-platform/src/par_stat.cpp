#include "par_stat.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_platform::par_stat {

namespace {

namespace fs = std::filesystem;
using Batch = std::vector<FileMeta>;

constexpr std::size_t kChannelBatches = 32;
constexpr std::size_t kPathsPerTake = 256;

struct Input {
  explicit Input(Stream<fs::path> s) : paths(std::move(s)) {}
  std::mutex mutex;
  Stream<fs::path> paths;
  bool failed = false;  // a worker failed while reading; the input's state is unknown
};

// Up to kPathsPerTake paths; empty when the input is exhausted or unusable.
std::vector<fs::path> take(Input& in) {
  std::vector<fs::path> out;
  std::lock_guard lock(in.mutex);
  if (in.failed) return out;
  try {
    while (out.size() < kPathsPerTake) {
      auto p = in.paths.next();
      if (!p) break;
      out.push_back(std::move(*p));
    }
  } catch (...) {
    in.failed = true;
    out.clear();
  }
  return out;
}

void work(std::shared_ptr<Input> in, channel::Sender<Batch> tx) {
  ::pthread_setname_np(::pthread_self(), "tavo-stat");
  while (!tx.closed()) {
    std::vector<fs::path> paths = take(*in);
    if (paths.empty()) break;
    Batch batch;
    batch.reserve(paths.size());
    for (fs::path& p : paths) {
      auto st = status_nofollow(p);
      if (st && (st->is_dir() || st->is_regular())) batch.push_back(file_meta(std::move(p), *st));
    }
    if (!tx.send(std::move(batch), 1)) break;
  }
  // The input must go before the sender: a producer behind it (a child process) is ended by its
  // destruction, and the consumer must not see the end of the stream before that.
  in.reset();
}

}  // namespace

Stream<FileMeta> par_stat(Stream<fs::path> paths) {
  auto input = std::make_shared<Input>(std::move(paths));
  auto [tx, rx] = channel::make<Batch>(kChannelBatches);
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 4;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      std::thread(work, input, tx).detach();
    } catch (const std::system_error& e) {
      log::warn("tavo_platform::par_stat", "stat 工作线程启动失败", {{"err", e.what()}});
    }
  }
  return channel::flatten(std::move(rx));
}

}  // namespace tavo_platform::par_stat
