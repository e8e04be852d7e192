// What every component's error type shares. Each component has one error class holding a
// std::variant of small structs, one per kind of failure, and makes all its display texts in one
// source file (message()). This base gives such a class the same way to ask which kind it holds,
// and {} in fmt prints the display text, without each component writing both again.
//
//   class StoreError : public tavo_platform::ErrorAccess<StoreError> {
//    public:
//     using Variant = std::variant<Sqlite, Io, ...>;
//     const Variant& variant() const { return v_; }
//     std::string message() const;
//     ...
//   };
//   if (auto* io = e.as<StoreError::Io>()) ...;   fmt::format("{}", e) == e.message()
//
// The formatter is written against <fmt/core.h> alone: error headers are included everywhere and
// <fmt/format.h> doubles what including one costs.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <type_traits>
#include <variant>

namespace tavo_platform {

template <typename Derived>
class ErrorAccess {
 public:
  // The alternative's position in the derived class's Variant; code may switch on it.
  std::size_t index() const { return self().variant().index(); }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(self().variant());
  }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&self().variant());
  }

  // Holds nothing itself, so a derived class may default its own comparison.
  friend bool operator==(const ErrorAccess&, const ErrorAccess&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// Prints `message()` of any error type; used by the formatter below.
struct MessageFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }
  template <typename E, typename Ctx>
  auto format(const E& e, Ctx& ctx) const -> decltype(ctx.out()) {
    auto out = ctx.out();
    for (const char c : e.message()) *out++ = c;
    return out;
  }
};

}  // namespace tavo_platform

template <typename E>
struct fmt::formatter<E, char, std::enable_if_t<std::is_base_of_v<tavo_platform::ErrorAccess<E>, E>>>
    : tavo_platform::MessageFormatter {};
