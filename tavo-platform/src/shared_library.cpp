/*
 * Finds a shared library file on disk and wraps a loaded one in a move-only owner. The search
 * returns the first regular file among its candidates, opening a path yields the owner of the
 * handle, and symbols are then looked up through that owner. Addresses obtained this way must not
 * be used after the owner is gone, because its destructor closes the handle.
 */
#include "tavo_platform/shared_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>

namespace tavo_platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> executable_folder() {
  std::array<char, 4096> buf{};
  // readlink adds no terminator, so the returned count alone bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> locate_runtime_library(std::string_view file_name) {
  const fs::path name{std::string(file_name)};
  if (auto dir = executable_folder()) {
    // For /opt/app/bin/tool and x.so this tries /opt/app/bin/x.so, then /opt/app/lib/x.so.
    for (const fs::path& cand : {*dir / name, dir->parent_path() / "lib" / name}) {
      if (is_regular(cand)) return cand;
    }
  }
#ifdef TAVO_DEPS_DIR
  // The dependency cache keeps each artefact in a folder of its own.
  std::error_code ec;
  for (fs::directory_iterator it(TAVO_DEPS_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path cand = it->path() / name;
    if (is_regular(cand)) return cand;
  }
#endif
  return std::nullopt;
}

std::expected<SharedLibrary, PlatformError> SharedLibrary::open(const fs::path& path) {
  ::dlerror();
  // RTLD_NOW reports unresolved functions here instead of at their first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(PlatformError::library(path.string() + ": " + (why ? why : "cannot be loaded")));
  }
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<void*, PlatformError> SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return std::unexpected(PlatformError::library("no library is loaded"));
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  // dlsym may return null for a symbol that exists, so dlerror decides failure; it was cleared
  // first to discard any older message.
  if (const char* why = ::dlerror()) return std::unexpected(PlatformError::library(why));
  if (sym == nullptr) return std::unexpected(PlatformError::library(std::string(name) + ": symbol is null"));
  return sym;
}

}  // namespace tavo_platform
