// The one error type of the index store. Every store operation returns its result or a
// StoreError; callers that need context wrap the display text (a Chinese context, "：", then this
// text). The display texts are part of what the service shows users and logs, so they are fixed
// here and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tavo_platform/error_access.hpp"

namespace tavo_core::store {

class StoreError : public tavo_platform::ErrorAccess<StoreError> {
 public:
  // A failure reported by SQLite (or by the reading of a row): its (extended) result code and
  // its message. Row-conversion failures that SQLite itself does not report carry SQLITE_ERROR.
  struct Sqlite {
    int code = 0;
    std::string message;
  };
  // A JSON text that could not be read or written.
  struct Json {
    std::string message;
  };
  // An operating-system failure, or a failure of a codec the store runs (zstd), which has no
  // system error code of its own and then carries std::errc::io_error.
  struct Io {
    std::error_code code;
    std::string message;
  };
  // index_level only moves one step up; going back is reset_level's business.
  struct InvalidLevelTransition {
    std::uint8_t from = 0;
    std::uint8_t to = 0;
  };
  // Reserved for undoing action_log entries; nothing raises it yet.
  struct AlreadyUndone {
    std::int64_t action_id = 0;
  };
  // `what` names the missing thing, e.g. "item 7" or "chunk 42".
  struct NotFound {
    std::string what;
  };
  // The database was written by a newer release.
  struct SchemaTooNew {
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
  };

  // Alternatives in declaration order; code may switch on index().
  using Variant =
      std::variant<Sqlite, Json, Io, InvalidLevelTransition, AlreadyUndone, NotFound, SchemaTooNew>;

  StoreError(Sqlite e) : v_(std::move(e)) {}
  StoreError(Json e) : v_(std::move(e)) {}
  StoreError(Io e) : v_(std::move(e)) {}
  StoreError(InvalidLevelTransition e) : v_(e) {}
  StoreError(AlreadyUndone e) : v_(e) {}
  StoreError(NotFound e) : v_(std::move(e)) {}
  StoreError(SchemaTooNew e) : v_(e) {}

  static StoreError sqlite(int code, std::string message) { return Sqlite{code, std::move(message)}; }
  static StoreError json(std::string message) { return Json{std::move(message)}; }
  // The message is the system's text for `code`.
  static StoreError io(std::error_code code);
  static StoreError io(std::error_code code, std::string message) { return Io{code, std::move(message)}; }
  static StoreError not_found(std::string what) { return NotFound{std::move(what)}; }

  const Variant& variant() const { return v_; }

  // The display text, e.g. "not found: item 7".
  std::string message() const;
  // The wrapped error's own message for Sqlite, Json and Io; none for the other variants.
  std::optional<std::string> cause() const;

 private:
  Variant v_;
};

// What a store operation answers.
template <typename T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace tavo_core::store
