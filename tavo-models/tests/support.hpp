// Helpers shared by the model tests: running the repository's fixture generators.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavo_models_test {

inline std::filesystem::path source_dir() {
  const char* src = std::getenv("TAVO_SOURCE_DIR");
  return src ? std::filesystem::path(src) : std::filesystem::path(TAVO_SOURCE_DIR_FALLBACK);
}

inline std::filesystem::path fixture_script(const std::string& name) {
  return source_dir() / "scripts" / "fixtures" / name;
}

// Runs a shell command (arguments are quoted by the caller); standard output is returned. A
// non-zero exit fails the current test.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace tavo_models_test
