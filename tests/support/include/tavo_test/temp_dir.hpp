// A fresh folder under the system's temporary folder for one test, removed with its contents
// (permissions restored first) when the test ends.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tavo_test {

// The constructor creates the folder and keeps its path, path() and operator/ give locations
// inside it, and the destructor deletes the tree. Copying is disabled because two owners would
// remove the same folder. Cleanup uses the error_code overloads, since an exception leaving a
// destructor would end the program.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::string tmpl =
        (std::filesystem::temp_directory_path() /
         ("tavo-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-XXXXXX"))
            .string();
    // mkdtemp replaces the trailing X characters in place, so it needs the writable buffer and
    // tmpl then holds the real name.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Symbolic links are skipped because changing permissions follows them and would alter a
      // target outside the folder. Access is restored before the iterator advances into the
      // directory.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` bytes to `p`, creating its parent folders.
inline void write_file(const std::filesystem::path& p, std::size_t bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string data(bytes, 'x');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace tavo_test
