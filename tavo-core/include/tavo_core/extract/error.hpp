// The one error type of extraction. Every extractor returns its content or an ExtractError; the
// pipeline decides what each case means for the item and records the display text when it
// records a failure. The display texts are fixed here and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tavo_platform/error_access.hpp"

namespace tavo_core::extract {

class ExtractError : public tavo_platform::ErrorAccess<ExtractError> {
 public:
  struct Encrypted {
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
  };
  // A file the format's reader cannot make sense of; `message` is the reader's own text or ours.
  struct Corrupt {
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
    std::string message;
  };
  // A type that is not extracted, named by its MIME type.
  struct UnsupportedType {
    friend bool operator==(const UnsupportedType&, const UnsupportedType&) = default;
    std::string mime;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
  };
  // The extractor failed unexpectedly: an exception, or the worker process died (then `message`
  // names the signal, e.g. "SIGSEGV").
  struct Crashed {
    friend bool operator==(const Crashed&, const Crashed&) = default;
    std::string message;
  };
  // The operating system's error itself, so callers can ask for its kind (permission denied is
  // treated apart from other failures).
  struct Io {
    friend bool operator==(const Io&, const Io&) = default;
    std::error_code code;
  };

  // Alternatives in declaration order; code may switch on index().
  using Variant = std::variant<Encrypted, Corrupt, UnsupportedType, TimedOut, TooLarge, Crashed, Io>;

  ExtractError(Encrypted e) : v_(e) {}
  ExtractError(Corrupt e) : v_(std::move(e)) {}
  ExtractError(UnsupportedType e) : v_(std::move(e)) {}
  ExtractError(TimedOut e) : v_(e) {}
  ExtractError(TooLarge e) : v_(e) {}
  ExtractError(Crashed e) : v_(std::move(e)) {}
  ExtractError(Io e) : v_(e) {}

  static ExtractError corrupt(std::string message) { return Corrupt{std::move(message)}; }
  static ExtractError unsupported(std::string mime) { return UnsupportedType{std::move(mime)}; }
  static ExtractError crashed(std::string message) { return Crashed{std::move(message)}; }
  static ExtractError io(std::error_code code) { return Io{code}; }
  // The calling thread's errno as an Io error.
  static ExtractError last_os_error();
  // The same, ready to return from a function that returns std::expected.
  static std::unexpected<ExtractError> os_failure();

  const Variant& variant() const { return v_; }

  // The display text: "文档已加密", "文件损坏：{}", "不支持的类型：{}", "抽取超时",
  // "文件过大：{} 字节，上限 {}", "抽取器崩溃：{}", "io: {}" (the system error's own text).
  std::string message() const;

  friend bool operator==(const ExtractError&, const ExtractError&) = default;

 private:
  Variant v_;
};

}  // namespace tavo_core::extract
