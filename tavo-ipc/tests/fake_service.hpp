// A fake service for client tests: one listening socket in a fresh temporary folder; each test
// scripts what the service does with the one connection it accepts.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tavo_ipc/socket.hpp"
#include "tavo_test/temp_dir.hpp"

namespace tavo_ipc::testing {

class FakeService {
 public:
  using Script = std::function<void(UnixStream&)>;

  explicit FakeService(Script script) {
    path_ = folder_ / "tavo.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      UnixStream conn(fd);
      script(conn);
    });
  }
  ~FakeService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  tavo_test::TempDir folder_;
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace tavo_ipc::testing
