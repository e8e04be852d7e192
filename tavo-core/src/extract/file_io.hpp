// Small POSIX helpers shared by extraction in the service and in the worker process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "tavo_core/extract/error.hpp"

namespace tavo_core::extract::detail {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Appends up to `max` bytes read from `fd` at its current position (or from `offset` with pread
// when offset >= 0) to `out`; stops early at end of file. Retries on EINTR.
std::expected<void, ExtractError> read_up_to(int fd, std::string& out, std::uint64_t max,
                                             std::int64_t offset = -1);

}  // namespace tavo_core::extract::detail
