/*
 * Captures errno as an Io error, either bare or already wrapped for return from a std::expected
 * function, and renders whichever alternative v_ holds as readable text.
 */
#include "tavo_core/extract/error.hpp"

#include <cerrno>
#include <type_traits>

namespace tavo_core::extract {

// errno is read here, so call this straight after the failed system call; another call in between
// may overwrite it.
ExtractError ExtractError::last_os_error() {
  return Io{std::error_code(errno, std::system_category())};
}

std::unexpected<ExtractError> ExtractError::os_failure() {
  return std::unexpected<ExtractError>(std::in_place, Io{std::error_code(errno, std::system_category())});
}

std::string ExtractError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Encrypted>) {
          return "文档已加密";
        } else if constexpr (std::is_same_v<T, Corrupt>) {
          return fmt::format("文件损坏：{}", e.message);
        } else if constexpr (std::is_same_v<T, UnsupportedType>) {
          return fmt::format("不支持的类型：{}", e.mime);
        } else if constexpr (std::is_same_v<T, TimedOut>) {
          return "抽取超时";
        } else if constexpr (std::is_same_v<T, TooLarge>) {
          return fmt::format("文件过大：{} 字节，上限 {}", e.size, e.limit);
        } else if constexpr (std::is_same_v<T, Crashed>) {
          return fmt::format("抽取器崩溃：{}", e.message);
        } else {
          // Io alone may reach this branch: an alternative added to the variant without a branch
          // of its own stops compilation here.
          static_assert(std::is_same_v<T, Io>);
          return fmt::format("io: {}", e.code.message());
        }
      },
      v_);
}

}  // namespace tavo_core::extract
