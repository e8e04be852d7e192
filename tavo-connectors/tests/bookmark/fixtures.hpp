// Helpers for the bookmark tests: running the fixture generators, writing and reading files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bookmark_test {

inline std::string source_dir() {
  const char* s = std::getenv("TAVO_SOURCE_DIR");
  return s ? s : "";
}

// Runs scripts/fixtures/<script> with the system Python, the folder as its argument.
inline bool generate(const std::string& script, const std::filesystem::path& dir) {
  std::string cmd =
      "/usr/bin/python3 '" + source_dir() + "/scripts/fixtures/" + script + "' '" + dir.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace bookmark_test
