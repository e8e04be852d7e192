/*
 * Reads a PlatformError back as an error code or as text, both taken from whichever alternative
 * its variant holds.
 */
#include "tavo_platform/error.hpp"

#include <type_traits>

namespace tavo_platform {

namespace {

std::string system_text(const std::error_code& code, const std::string& subject) {
  if (subject.empty()) return code.message();
  return fmt::format("{}：{}", subject, code.message());
}

}  // namespace

std::error_code PlatformError::code() const {
  if (auto* e = as<Io>()) return e->code;
  if (auto* e = as<EventSource>()) return e->code;
  // A Library error carries no system code, so callers get the empty error_code, which tests false
  // like success.
  return {};
}

std::string PlatformError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Library>) {
          return e.detail;
        } else {
          // A new alternative fails to compile here until its text is chosen.
          static_assert(std::is_same_v<T, Io> || std::is_same_v<T, EventSource>);
          return system_text(e.code, e.subject);
        }
      },
      v_);
}

}  // namespace tavo_platform
