// Propagating the error of a std::expected: TAVO_TRY.
//
// Errors are values across the code base, so most fallible calls are followed by "if it failed,
// return its error". TAVO_TRY says that in one expression:
//
//   std::expected<Config, PlatformError> load(const fs::path& p) {
//     std::string text = TAVO_TRY(read_file(p));   // returns read_file's error, or yields its value
//     TAVO_TRY(check(text));                        // an expected<void, E>: nothing to yield
//     return parse(text);
//   }
//
// TAVO_TRY(expr) evaluates `expr` (a std::expected) once. When it holds an error, the enclosing
// function returns std::unexpected(that error) at once; the enclosing function's error type must
// be constructible from it. Otherwise the expression yields the value (moved out of a temporary or
// an rvalue, copied from a named lvalue), or nothing for std::expected<void, E>.
//
// It is a macro over a GNU statement expression, which g++ and clang accept in every language mode
// (`__extension__` keeps -Wpedantic quiet). Being a `return` in disguise, it can only appear in a
// function body whose return type is a std::expected, never in a constructor's member
// initialisers, a default argument or a lambda that should not return.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace tavo_platform::expected {

// The value of an expected known to hold one, by value (never a reference into the temporary
// the macro holds, which ends with the statement expression).
template <typename E>
typename std::remove_cvref_t<E>::value_type take_value(E&& e) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<E>::value_type>) return *std::forward<E>(e);
}

}  // namespace tavo_platform::expected

#define TAVO_TRY(...)                                                                                    \
  __extension__({                                                                                        \
    auto&& tavo_try_result_ = (__VA_ARGS__);                                                             \
    if (!tavo_try_result_) {                                                                             \
      return ::std::unexpected(::std::forward<decltype(tavo_try_result_)>(tavo_try_result_).error());    \
    }                                                                                                    \
    ::tavo_platform::expected::take_value(::std::forward<decltype(tavo_try_result_)>(tavo_try_result_)); \
  })
