/*
 * Checks how the data folder is derived from XDG_DATA_HOME and HOME, including when there is none.
 * Guards set both variables for a table row and put the former values back when the row ends, so
 * rows do not affect one another.
 */
#include "tavo_platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer from getenv.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the guard; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  const char* xdg;
  const char* home;
  std::optional<std::string> expected;
};

TEST(DataFolder, FollowsXdgThenHome) {
  const Case cases[] = {
      {nullptr, "/home/ann", "/home/ann/.local/share/Sorvanta"},
      {nullptr, "/home/ann/", "/home/ann/.local/share/Sorvanta"},
      {"/data/xdg", "/home/ann", "/data/xdg/Sorvanta"},
      {"", "/home/ann", "/home/ann/.local/share/Sorvanta"},              // empty XDG_DATA_HOME: unset
      {"relative/xdg", "/home/ann", "/home/ann/.local/share/Sorvanta"},  // relative: ignored
      {"/data/xdg", nullptr, "/data/xdg/Sorvanta"},
      {nullptr, "", std::nullopt},  // an empty HOME counts as unset
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard xdg("XDG_DATA_HOME", c.xdg);
    EnvGuard home("HOME", c.home);
    auto got = tavo_platform::data_folder();
    SCOPED_TRACE(std::string("XDG_DATA_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    // A mismatch ends the test here, so `*c.expected` below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->lexically_normal().string(), *c.expected);
    }
  }
}

}  // namespace
