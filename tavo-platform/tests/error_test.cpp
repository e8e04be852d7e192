// The component's error type and the TAVO_TRY propagation helper.
#include "tavo_platform/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "tavo_platform/expected.hpp"

namespace {

using tavo_platform::PlatformError;

// With a context, the text is the context, a full-width colon and the system's message; without
// one, the system's message alone. A library error keeps its text unchanged and carries an empty
// error code.
TEST(PlatformError, DisplayTextsAndCodes) {
  struct Case {
    PlatformError error;
    std::string text;
    std::error_code code;
  };
  const std::error_code enoent(ENOENT, std::generic_category());
  const std::vector<Case> cases{
      {PlatformError::io(ENOENT, "/r/docs"), "/r/docs：No such file or directory", enoent},
      {PlatformError::io(enoent), "No such file or directory", enoent},
      {PlatformError::event_source(EMFILE, "inotify_init1 失败"), "inotify_init1 失败：Too many open files",
       std::error_code(EMFILE, std::generic_category())},
      {PlatformError::library("/x/vec0.so: cannot open"), "/x/vec0.so: cannot open", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    // Equality of error codes covers the category as well as the number, so ENOENT in another
    // category would fail here.
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
  // Both of these errors hold a system code; the check shows that the kind is told apart by more
  // than that.
  EXPECT_TRUE(cases[2].error.is<PlatformError::EventSource>());
  EXPECT_FALSE(cases[0].error.is<PlatformError::EventSource>());
}

// ---- TAVO_TRY ----

std::expected<int, PlatformError> number(int n) {
  // The context ends up in the message, which lets the test see which call failed.
  if (n < 0) return std::unexpected(PlatformError::io(EINVAL, "number"));
  return n;
}

std::expected<void, PlatformError> check(bool ok) {
  if (!ok) return std::unexpected(PlatformError::io(EPERM));
  return {};
}

// Uses the macro on a void result, on a temporary and on a named variable. The check runs first,
// so a refusal wins over a negative number.
std::expected<std::string, PlatformError> combined(int n, bool ok) {
  TAVO_TRY(check(ok));
  const int a = TAVO_TRY(number(n));
  std::expected<std::string, PlatformError> named = std::string("kept");
  std::string b = TAVO_TRY(named);  // a named expected is copied from, not moved out of
  return fmt::format("{}{}{}", a, b, *named);
}

// An error type of a higher layer that wraps the platform's.
struct Wrapped {
  // Must stay implicit: the PlatformError that TAVO_TRY returns converts to this type on its way
  // out of converted().
  Wrapped(PlatformError e) : text("wrapped: " + e.message()) {}  // NOLINT(implicit)
  std::string text;
};

std::expected<int, Wrapped> converted(int n) {
  // The macro sits inside a larger expression: 1 gives 2, while -1 leaves the function before the
  // addition.
  return TAVO_TRY(number(n)) + 1;
}

TEST(TavoTry, YieldsTheValueOrReturnsTheError) {
  // 7 from number(), then the copy in b, then the original, which must still hold its text.
  EXPECT_EQ(combined(7, true), "7keptkept");
  auto failed = combined(-1, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "number：Invalid argument");
  auto refused = combined(7, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), std::errc::operation_not_permitted);

  EXPECT_EQ(converted(1), 2);
  ASSERT_FALSE(converted(-1));
  EXPECT_EQ(converted(-1).error().text, "wrapped: number：Invalid argument");
}

}  // namespace
