/*
 * Renders the store's error variants as text. The whole message carries a prefix or sentence
 * chosen by the variant, while the cause is the bare underlying text, present only for the SQLite,
 * JSON and I/O variants.
 */
#include "tavo_core/store/error.hpp"

#include <type_traits>

namespace tavo_core::store {

// The code's text is stored beside it, so message() and cause() need not look it up again.
StoreError StoreError::io(std::error_code code) {
  return Io{code, code.message()};
}

std::string StoreError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Sqlite>) {
          return fmt::format("sqlite: {}", e.message);
        } else if constexpr (std::is_same_v<T, Json>) {
          return fmt::format("json: {}", e.message);
        } else if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("io: {}", e.message);
        } else if constexpr (std::is_same_v<T, InvalidLevelTransition>) {
          return fmt::format("index_level 只能逐级前进（{} → {} 不允许），回退请用 reset_level", e.from,
                             e.to);
        } else if constexpr (std::is_same_v<T, AlreadyUndone>) {
          return fmt::format("action {} 已撤销过", e.action_id);
        } else if constexpr (std::is_same_v<T, NotFound>) {
          return fmt::format("not found: {}", e.what);
        } else {
          // The last branch names its type, so a new variant without its own branch stops the
          // build instead of being reported as a schema mismatch.
          static_assert(std::is_same_v<T, SchemaTooNew>);
          return fmt::format("数据库 schema 版本 {} 高于本程序支持的 {}，请升级 Sorvanta", e.found,
                             e.supported);
        }
      },
      v_);
}

std::optional<std::string> StoreError::cause() const {
  if (auto* e = as<Sqlite>()) return e->message;
  if (auto* e = as<Json>()) return e->message;
  if (auto* e = as<Io>()) return e->message;
  return std::nullopt;
}

}  // namespace tavo_core::store
