// Checkpoints of the write-ahead log, off the writer.
//
// SQLite's own auto-checkpoint runs on the connection that commits: once the log holds its
// threshold of pages, the commit that passed it also copies the log into the database and waits
// for two fsyncs (the log's and the database's). Indexing commits often, so the writer, which
// every worker waits for, would spend a good part of its time in those copies and fsyncs.
//
// A Checkpointer takes that work to a thread of its own with a connection of its own. Its hook
// on the writer (sqlite3_wal_hook) only wakes the thread when a commit leaves a threshold of
// pages in the log that no checkpoint has copied yet; the thread runs a PASSIVE checkpoint, which
// copies what no reader still needs while the writer goes on committing.
//
// Keeping the log bounded. SQLite starts the log again from its beginning only at a write that
// finds the whole log copied and no reader inside it, which a copy running beside a busy writer
// seldom leaves behind. So once the log is `restart_at` pages long and the thread has copied all
// but less than a threshold of it, the commit that finds it so copies the rest itself, on the
// writer; the next write then starts the log again. That copy is short (the pages written since
// the thread's last one) and it is the only time the writer waits for a checkpoint. A commit that
// leaves the log at `blocking_at` pages or more (the thread cannot keep up, or is not running)
// waits for the thread's copy under way and copies the rest in the same way, as SQLite's own
// auto-checkpoint would have done long before.
// Maintenance (vacuum, the truncating checkpoint) holds the thread off for its whole run (hold),
// so the checkpoints it makes itself never find the log busy with one of this thread's.
// Durability is unchanged: the checkpointer's connection syncs as the writer's does (synchronous
// NORMAL), and a checkpoint interrupted by a crash is completed from the log at the next opening.
//
// The threshold follows "PRAGMA wal_autocheckpoint": that pragma replaces the connection's hook
// with SQLite's own, so `attach`, which the store calls before each write, puts this hook back
// and adopts the page count the pragma set (0, for a pragma that turned checkpoints off, turns
// them off here too). SQLite's default of 1000 pages is what a new connection starts with.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

struct sqlite3;

namespace tavo_core::store::sqlite::detail {

class Checkpointer {
 public:
  // The log length, in pages, from which the thread makes sure the log starts again: 15
  // thresholds past the threshold, at most 15,000 pages past it (with SQLite's default of 1000
  // pages, 16,000 pages: just under the 64 MiB the log is cut back to when it starts again).
  static constexpr int restart_at(int threshold) { return threshold + std::min(15 * threshold, 15000); }
  // The log length from which a commit stops leaving the copy to the thread.
  static constexpr int blocking_at(int threshold) { return 2 * restart_at(threshold) - threshold; }

  explicit Checkpointer(std::filesystem::path path);
  // Stops the thread (a copy under way is finished first) and closes its connection.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the hook on `writer`, unless it is installed already; call with the writer mutex held.
  void attach(sqlite3* writer);
  // Waits for the thread's copy under way to end and keeps it from starting another while the
  // result lives. Take it only while holding the writer mutex.
  [[nodiscard]] std::unique_lock<std::mutex> hold();

  // For maintenance, which makes its own checkpoints: hold() for as long as the result lives, and
  // the writer's commits meanwhile leave the log alone (a VACUUM's commit can leave it far past the
  // point where commits copy it themselves, and that copy would wait for this very hold).
  // Take it only while holding the writer mutex.
  class Pause {
   public:
    explicit Pause(Checkpointer& c) : c_(c), lock_(c.hold()) { c_.paused_ = true; }
    ~Pause() { c_.paused_ = false; }
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    Checkpointer& c_;
    std::unique_lock<std::mutex> lock_;
  };
  [[nodiscard]] Pause pause() { return Pause(*this); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void wake();
  void run(std::stop_token stop);

  const std::filesystem::path path_;
  // Held by the thread while it checkpoints, and by hold() (on the writer: maintenance, and the
  // hook's own copies). Order: the writer mutex before this one.
  std::mutex copying_;
  std::atomic<int> threshold_{1000};  // set under the writer mutex, read by the thread too
  std::atomic<int> copied_{0};        // log pages the last checkpoint left copied
  bool paused_ = false;               // under the writer mutex: maintenance is running

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool due_ = false;     // under mutex_
  std::jthread thread_;  // started at the first wake; last member, so it stops first
};

}  // namespace tavo_core::store::sqlite::detail
