/*
 * Builds the service's errors from system codes and fixed situations, with a kind where callers
 * must tell them apart, and joins an error's chain as "a: b".
 */
#include "tavo_daemon/error.hpp"

#include <fmt/format.h>

namespace tavo_daemon {

Error Error::system(std::error_code code) {
  // In these two categories the value is an operating system number worth showing; elsewhere the
  // message stands alone.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return Error(fmt::format("{} (os error {})", code.message(), code.value()));
  return Error(code.message());
}

Error Error::already_running(std::string_view socket) {
  return Error(fmt::format("已有 daemon 在 {} 上运行", socket), Kind::AlreadyRunning);
}

Error Error::daemon_exited(std::string_view detail) {
  return Error(fmt::format("daemon 启动后立即退出：{}", detail), Kind::DaemonExited);
}

std::string Error::full() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace tavo_daemon
