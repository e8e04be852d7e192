// Shared libraries that are loaded at run time rather than linked: the vector-search SQLite
// extension and the ONNX Runtime. Both ship beside the executable; a missing or broken file is an
// error value so the caller can carry on without the feature.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavo_platform/error.hpp"
#include "tavo_platform/expected.hpp"

namespace tavo_platform {

// Where a run-time library is looked for, first hit wins:
//   1. the folder of the running executable,
//   2. "../lib" beside that folder,
//   3. the build's dependency cache (the folder the set-up script fills).
std::optional<std::filesystem::path> locate_runtime_library(std::string_view file_name);

// A dlopen'ed library; closed when the last owner goes away. Move-only.
class SharedLibrary {
 public:
  // Opens the library at `path` (RTLD_NOW | RTLD_LOCAL). The error (a Library error) names the
  // path and what the dynamic loader said.
  static std::expected<SharedLibrary, PlatformError> open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of an exported symbol, or a Library error with the loader's text.
  std::expected<void*, PlatformError> symbol(const char* name) const;

  template <typename Fn>
  std::expected<Fn*, PlatformError> function(const char* name) const {
    return reinterpret_cast<Fn*>(TAVO_TRY(symbol(name)));
  }

  // Keeps the library loaded for the life of the process (for code whose function pointers
  // outlive any owner, such as an SQLite automatic extension).
  void leak() && { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tavo_platform
