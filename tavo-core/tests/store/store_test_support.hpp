// Shared pieces of the store tests: a fresh folder per test, captured log lines, and small
// queries against sqlite_master.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavo_core/store/sqlite/connection.hpp"
#include "tavo_core/store/sqlite/store.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_test/temp_dir.hpp"

namespace store_test {

namespace fs = std::filesystem;
using tavo_core::store::StoreError;
using tavo_core::store::sqlite::Connection;
using tavo_core::store::sqlite::SqliteStore;

using tavo_test::TempDir;

// Captures every log line (its message and fields, "%v") for the life of the object, then puts
// back the sink that was installed before.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%v");
    previous_ = tavo_platform::log::set_sink(sink_);
  }
  ~LogCapture() { tavo_platform::log::set_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

template <typename T>
T unwrap(std::expected<T, StoreError> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(*r);
}

inline void ok(const std::expected<void, StoreError>& r) {
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

inline SqliteStore open_store(const fs::path& p) {
  return unwrap(SqliteStore::open(p));
}

// One value from the writer, outside any transaction of the caller's.
template <typename T>
T writer_value(const SqliteStore& s, const std::string& sql) {
  return unwrap(s.write([&](Connection& c) { return c.query_value<T>(sql); }));
}

inline void writer_exec(const SqliteStore& s, const std::string& sql) {
  ok(s.write([&](Connection& c) { return c.exec(sql); }));
}

// Every schema object as "type name ON tbl_name" followed by its SQL, sorted by type and name.
inline std::string schema_dump(Connection& c) {
  auto st = unwrap(c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"));
  std::string out;
  while (unwrap(st.step())) {
    out += "-- " + st.text(0) + " " + st.text(1) + " ON " + st.text(2) + "\n";
    out += st.is_null(3) ? std::string("(no SQL text)") : st.text(3) + ";";
    out += "\n\n";
  }
  return out;
}

// Forks a child that runs `body` with the write end of a pipe: it reports through it and never
// returns (it leaves with _exit on a failure, and may use no test macros). `watch` reads the other
// end until it has seen what it waits for; the child is then killed with SIGKILL, as a crash
// would, and reaped. True when the child ended by that signal.
inline bool run_child_until_killed(const std::function<void(int report)>& body,
                                   const std::function<void(int reports)>& watch) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(1);
  }
  ::close(fds[1]);
  watch(fds[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace store_test
