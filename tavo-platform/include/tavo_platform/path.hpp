// Path terms shared by the metadata, exclusion and enumeration code.
//
// A path is a sequence of bytes as the kernel hands it over; it need not be valid UTF-8, so
// everything here works on bytes and never on std::filesystem's notion of a path (whose
// comparison keeps "." components and treats a trailing separator as an empty file name).
//
// Paths are compared component by component, without consulting the file system:
//   - a leading "/" is a root component of its own;
//   - repeated separators, a trailing separator and "." components are not components at all,
//     so "/a//./b/" equals "/a/b";
//   - ".." is an ordinary component (no resolution against the file system).
// All functions are pure and thread-safe; the views they return point into their argument.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_platform::path {

// A borrowed path in its native byte form. Converts implicitly from every spelling of a path,
// so each function below needs one signature only.
struct PathRef {
  std::string_view bytes;
  PathRef(std::string_view s) : bytes(s) {}                       // NOLINT(implicit)
  PathRef(const char* s) : bytes(s) {}                            // NOLINT(implicit)
  PathRef(const std::string& s) : bytes(s) {}                     // NOLINT(implicit)
  PathRef(const std::filesystem::path& p) : bytes(p.native()) {}  // NOLINT(implicit)
};

// Walks the components of a path in order. The root of an absolute path comes first, as "/".
class ComponentCursor {
 public:
  explicit ComponentCursor(PathRef p) : path_(p.bytes) {}
  // The next component, or none at the end.
  std::optional<std::string_view> next();
  // Byte offset just past the component last returned (0 before the first).
  std::size_t end_offset() const { return last_end_; }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  std::size_t last_end_ = 0;
};

// `prefix`'s components are a leading run of `p`'s ("/a/bc" does not start with "/a/b").
// Every path starts with the empty path.
bool starts_with(PathRef p, PathRef prefix);

// Equal component by component.
bool equal(PathRef a, PathRef b);

// `rel` appended to `folder`; an absolute `rel` replaces `folder`.
std::string join(PathRef folder, PathRef rel);

// The last component; none for a root, an empty path or a path ending in "..".
std::optional<std::string_view> file_name(PathRef p);

// The part of the file name after its last "."; none when the name has no "." or its only
// "." is the first byte (".bashrc"); empty for a name ending in "." ("a.").
std::optional<std::string_view> extension(PathRef p);

// The path without its last component ("/a/b/" → "/a", "/a" → "/", "a" → ""); none for a
// root or an empty path.
std::optional<std::string_view> parent(PathRef p);

// The components of `p` below `base` when `p` starts with `base`, as a relative path joined
// with single separators ("/r//a/./b" below "/r" → "a/b"); none otherwise.
std::optional<std::string> relative_to(PathRef p, PathRef base);

}  // namespace tavo_platform::path
