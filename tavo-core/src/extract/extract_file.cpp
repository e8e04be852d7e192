// extract_file, DefaultExtractor and extract_isolated. The file is opened once, without
// following a symbolic link (the walker never follows links; a link swapped in after the walk
// must not lead extraction outside the indexed folders), its head decides the route, and the
// size test comes before the full read, so a refused or oversized file costs at most the head.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "extract/file_io.hpp"
#include "extract/log.hpp"
#include "tavo_core/extract/extractor.hpp"
#include "tavo_core/extract/route.hpp"
#include "tavo_core/extract/sandbox.hpp"
#include "tavo_core/extract/text.hpp"

namespace tavo_core::extract {
namespace detail {

std::expected<void, ExtractError> read_up_to(int fd, std::string& out, std::uint64_t max,
                                             std::int64_t offset) {
  std::uint64_t got = 0;
  while (got < max) {
    const std::size_t before = out.size();
    // Into the room the caller reserved first (the file's size, known from fstat), so a file read
    // whole costs no zero-filled megabyte and no reallocation; then a megabyte at a time.
    const std::size_t spare = out.capacity() - before;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(max - got, spare > 0 ? spare : std::size_t{1} << 20));
    out.resize(before + want);
    const ssize_t n = offset >= 0
                          ? ::pread(fd, out.data() + before, want, offset + static_cast<std::int64_t>(got))
                          : ::read(fd, out.data() + before, want);
    if (n < 0) {
      out.resize(before);
      if (errno == EINTR) continue;
      return ExtractError::os_failure();
    }
    out.resize(before + static_cast<std::size_t>(n));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace detail

namespace {

constexpr std::size_t kHeadBytes = 8192;

ExtractResult extract_in_process(const Detected& detected, std::string_view bytes,
                                 const ExtractLimits& limits) {
  switch (detected.route) {
    case Route::Markdown:
      return text::markdown(text::decode(bytes));
    case Route::PlainText:
      return text::plain(detected.mime, text::decode(bytes));
    default:
      break;
  }
  static const WorkerTable table = default_worker_table();
  const auto it = table.find(route_name(detected.route));
  if (it == table.end()) return std::unexpected(ExtractError::unsupported(detected.mime));
  return it->second(bytes, limits);
}

}  // namespace

ExtractResult extract_file(const std::filesystem::path& path, const ExtractLimits& limits,
                           ExtractSandbox* sandbox) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return ExtractError::os_failure();
  std::string bytes;
  bytes.reserve(kHeadBytes);
  if (auto r = detail::read_up_to(fd.get(), bytes, kHeadBytes); !r) return std::unexpected(r.error());

  const auto detected = detect(bytes, file_extension(path.filename().native()));
  if (!detected) return std::unexpected(detected.error());

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ExtractError::os_failure();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits.max_bytes) return std::unexpected(ExtractError::TooLarge{size, limits.max_bytes});

  if (sandbox && is_native_route(detected->route)) {
    return sandbox->run(fd.get(), route_name(detected->route), limits, path);
  }
  if (bytes.size() == kHeadBytes) {
    bytes.reserve(static_cast<std::size_t>(size) + 1);
    // One byte past the limit tells a file that grew after fstat from one that did not.
    if (auto r = detail::read_up_to(fd.get(), bytes, limits.max_bytes + 1 - bytes.size()); !r) {
      return std::unexpected(r.error());
    }
    if (bytes.size() > limits.max_bytes) {
      return std::unexpected(ExtractError::TooLarge{bytes.size(), limits.max_bytes});
    }
  }
  fd.reset();
  return extract_in_process(*detected, bytes, limits);
}

ExtractResult DefaultExtractor::extract(const std::filesystem::path& path,
                                        const ExtractLimits& limits) const {
  return extract_file(path, limits, sandbox_.get());
}

namespace {

// The thread that extracts for one calling thread, kept from one file to the next: starting a
// thread for every file costs more than extracting many small ones. A runner whose extraction
// overran its time is abandoned (it exits once that extraction ends, its late outcome unread)
// and the caller's next file gets a new one.
struct Runner {
  std::mutex mu;
  std::condition_variable cv;
  std::function<ExtractResult()> task;   // set while a task waits to start
  std::optional<ExtractResult> outcome;  // of the last task, once it has ended
  bool quit = false;                     // abandoned, or its caller has exited

  void run() {
    pthread_setname_np(pthread_self(), "tavo-extract");
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return task != nullptr || quit; });
      if (!task) return;
      std::function<ExtractResult()> mine = std::exchange(task, nullptr);
      lock.unlock();
      ExtractResult result;
      try {
        result = mine();
      } catch (const std::exception& e) {
        result = std::unexpected(ExtractError::crashed(e.what()));
      } catch (...) {
        result = std::unexpected(ExtractError::crashed("未知 panic"));
      }
      mine = nullptr;  // the extractor's last reference may go here, not under the lock
      lock.lock();
      outcome = std::move(result);
      cv.notify_all();
      if (quit) return;
    }
  }
};

// The calling thread's runner; its thread is told to exit with the caller.
struct RunnerSlot {
  std::shared_ptr<Runner> runner;
  void release() {
    if (!runner) return;
    {
      std::lock_guard lock(runner->mu);
      runner->quit = true;
    }
    runner->cv.notify_all();
    runner.reset();
  }
  ~RunnerSlot() { release(); }
};

thread_local RunnerSlot t_runner;

}  // namespace

ExtractResult extract_isolated(std::shared_ptr<const Extractor> extractor, const std::filesystem::path& path,
                               const ExtractLimits& limits) {
  if (!t_runner.runner) {
    auto runner = std::make_shared<Runner>();
    try {
      std::thread([runner] { runner->run(); }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(ExtractError::io(e.code()));
    }
    t_runner.runner = std::move(runner);
  }
  Runner& r = *t_runner.runner;
  std::unique_lock lock(r.mu);
  r.outcome.reset();
  r.task = [extractor = std::move(extractor), path, limits] { return extractor->extract(path, limits); };
  r.cv.notify_all();
  if (!r.cv.wait_for(lock, limits.timeout, [&] { return r.outcome.has_value(); })) {
    lock.unlock();
    t_runner.release();
    log::warn("tavo_core::extract", "抽取超时",
              {{"path", path.string()}, {"timeout", fmt::format("{}ms", limits.timeout.count())}});
    return std::unexpected(ExtractError::TimedOut{});
  }
  return std::move(*std::exchange(r.outcome, std::nullopt));
}

}  // namespace tavo_core::extract
