#include "store/sqlite/checkpointer.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_platform/log.hpp"

namespace tavo_core::store::sqlite::detail {
namespace {

constexpr std::string_view kTarget = "tavo_core::store::sqlite";

// The thread's connection: it syncs as the writer does. A checkpoint reads the log and writes the
// database file directly, so it needs next to no page cache.
std::optional<Connection> open_checkpointer(const std::filesystem::path& path) {
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::nullopt;
  if (!conn->exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = 16;")) {
    return std::nullopt;
  }
  return std::move(*conn);
}

}  // namespace

Checkpointer::Checkpointer(std::filesystem::path path) : path_(std::move(path)) {}

Checkpointer::~Checkpointer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Checkpointer::attach(sqlite3* writer) {
  void* previous = sqlite3_wal_hook(writer, &Checkpointer::on_commit, this);
  if (previous != this) {
    // SQLite's own hook was in place: its argument is the page count of wal_autocheckpoint.
    threshold_.store(static_cast<int>(reinterpret_cast<std::intptr_t>(previous)), std::memory_order_relaxed);
  }
}

std::unique_lock<std::mutex> Checkpointer::hold() {
  return std::unique_lock(copying_);
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* /*schema*/, int pages) {
  auto& c = *static_cast<Checkpointer*>(self);
  const int threshold = c.threshold_.load(std::memory_order_relaxed);
  if (c.paused_ || threshold <= 0 || pages < threshold) return SQLITE_OK;
  // A log shorter than what was copied has started again.
  const int copied = c.copied_.load(std::memory_order_relaxed);
  const int uncopied = pages >= copied ? pages - copied : pages;
  if (pages >= blocking_at(threshold) || (pages >= restart_at(threshold) && uncopied < threshold)) {
    // Copy the rest here, after the thread's copy under way: with the log copied to its end, the
    // next write starts it again (unless a reader is still inside it; then the next commit
    // comes back here).
    const auto copying = c.hold();
    int log = 0;
    int done = 0;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done) == SQLITE_OK) {
      c.copied_.store(done, std::memory_order_relaxed);
    }
    return SQLITE_OK;
  }
  if (uncopied >= threshold) c.wake();
  return SQLITE_OK;
}

void Checkpointer::wake() {
  std::lock_guard lock(mutex_);
  due_ = true;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } else {
    cv_.notify_one();
  }
}

void Checkpointer::run(std::stop_token stop) {
  std::optional<Connection> conn;
  bool warned = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait(lock, stop, [&] { return due_; })) return;
      due_ = false;
    }
    if (!conn) conn = open_checkpointer(path_);
    if (!conn) {
      // Commits past blocking_at checkpoint on the writer meanwhile; try again at the next wake.
      if (!std::exchange(warned, true)) {
        tavo_platform::log::warn(kTarget, "后台检查点连接打不开", {{"path", path_.string()}});
      }
      continue;
    }
    int pages = 0;
    int copied = 0;
    int rc = SQLITE_OK;
    {
      std::lock_guard copying(copying_);
      rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
    }
    if (rc == SQLITE_OK) copied_.store(copied, std::memory_order_relaxed);
  }
}

}  // namespace tavo_core::store::sqlite::detail
