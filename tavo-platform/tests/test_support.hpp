// Log capture and thread observation for the enumeration tests.
#pragma once

#include <dirent.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo_platform/log.hpp"

namespace tavo_test {

// Captures every line of the shared log while it lives, at debug level and above, as
// "<level> <target> <message>" lines; nothing goes to standard error meanwhile.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %n %v");
    old_sink_ = tavo_platform::log::set_sink(sink_);
    old_level_ = tavo_platform::log::set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    tavo_platform::log::set_sink(old_sink_);
    tavo_platform::log::set_level(old_level_);
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  // Lines that contain `needle`.
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::sinks::sink> old_sink_;
  tavo_platform::log::Level old_level_;
};

// Threads of this process whose name begins with "tavo-" (walkers, stat workers).
inline int live_tavo_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("tavo-", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Waits (up to ten seconds) until no such thread is left; answers how many remain.
inline int wait_for_tavo_threads_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = live_tavo_threads();
  while (n != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = live_tavo_threads();
  }
  return n;
}

}  // namespace tavo_test
