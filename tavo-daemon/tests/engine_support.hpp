// Helpers of the engine tests: a shared record over a fresh store, log capture, files.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavo_daemon/engine.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_daemon_test {

// Every log line ("%v": the message and its fields) while the object lives.
class LogCapture {
 public:
  // The ring keeps the last 20000 lines and drops older ones, so counts are exact only below that.
  // The _mt sink locks, as the watcher threads log while the test reads.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000)) {
    sink_->set_pattern("%v");
    previous_ = tavo_platform::log::set_sink(sink_);
  }
  // Puts back the sink that was active at construction, so nested captures have to end in reverse
  // order.
  ~LogCapture() { tavo_platform::log::set_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Matches at position 0 only and returns copies, which stay valid while other threads go on
  // logging.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& prefix) const { return starting(prefix).size(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

inline tavo_daemon::config::Config base_config(const tavo_test::TempDir& dir) {
  tavo_daemon::config::Config c;
  c.db = dir / "tavo.db";
  c.socket = dir / "tavo.sock";
  c.library_dir = dir / "library";
  return c;
}

inline std::unique_ptr<tavo_daemon::Shared> make_record(tavo_daemon::config::Config c) {
  // Opening comes before the move of c, which would empty c.db. A failed open returns null.
  auto store = tavo_core::store::sqlite::SqliteStore::open(c.db);
  if (!store) return nullptr;
  return std::make_unique<tavo_daemon::Shared>(std::move(c), std::move(*store));
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the caller continues. An existing file is replaced.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Threads of one test, stopped through Shared::shutdown and joined when the object goes.
class Threads {
 public:
  // Keeps a reference, so the record must outlive this object.
  explicit Threads(tavo_daemon::Shared& shared) : shared_(shared) {}
  ~Threads() { stop(); }
  template <class F>
  void spawn(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  void stop() {
    // The flag goes up before the joins; otherwise loops that wait for it would block them
    // forever. It stays up, so a thread spawned later finds shutdown already requested.
    shared_.shutdown.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    // Clearing the list lets the destructor call stop() again after an explicit stop with nothing
    // left to join.
    threads_.clear();
  }

 private:
  tavo_daemon::Shared& shared_;
  std::vector<std::thread> threads_;
};

}  // namespace tavo_daemon_test
