// The one error type of the indexing service: a chain of texts, outermost context first
// ("打开索引库 /x/tavo.db" over the store's own text). A caller that shows the whole chain joins
// the texts with ": "; a protocol answer carries the outermost text only.
//
// Two outcomes are told apart by kind rather than by text: another instance holds the socket
// (AlreadyRunning, not a failure of the start) and a service child that ended before it answered
// (DaemonExited, which the desktop turns into its own command error).
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tavo_platform/error_access.hpp"

namespace tavo_daemon {

class Error {
 public:
  enum class Kind { Other, AlreadyRunning, DaemonExited };

  explicit Error(std::string text, Kind kind = Kind::Other) : kind_(kind) {
    chain_.push_back(std::move(text));
  }
  // A system error's text ("No such file or directory (os error 2)").
  static Error system(std::error_code code);
  static Error system(int err) { return system(std::error_code(err, std::generic_category())); }
  // "已有 daemon 在 {} 上运行".
  static Error already_running(std::string_view socket);
  // "daemon 启动后立即退出：{}".
  static Error daemon_exited(std::string_view detail);

  // This error under a context text.
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The outermost text.
  const std::string& message() const { return chain_.front(); }
  // Every text, outermost first, joined by ": ".
  std::string full() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  Kind kind_;
  std::vector<std::string> chain_;
};

}  // namespace tavo_daemon

// {} prints the outermost text.
template <>
struct fmt::formatter<tavo_daemon::Error> : tavo_platform::MessageFormatter {};
