/*
 * Path operations done purely on the bytes, without asking the file system. ComponentCursor cuts a
 * path into components: a leading "/" is one of its own, repeated slashes and "." vanish, and ".."
 * is kept as it stands. Comparison, name, parent and relative_to all walk through it, so
 * "a//b/./c" equals "a/b/c". Views handed out point into the caller's bytes and must not outlive
 * them.
 */
#include "tavo_platform/path.hpp"

namespace tavo_platform::path {

std::optional<std::string_view> ComponentCursor::next() {
  const std::size_t n = path_.size();
  if (pos_ == 0 && n > 0 && path_[0] == '/') {
    pos_ = 1;
    last_end_ = 1;
    return path_.substr(0, 1);
  }
  while (pos_ < n) {
    while (pos_ < n && path_[pos_] == '/') ++pos_;
    const std::size_t start = pos_;
    while (pos_ < n && path_[pos_] != '/') ++pos_;
    std::string_view c = path_.substr(start, pos_ - start);
    if (c.empty() || c == ".") continue;
    // Recorded only for a component that is returned, so trailing slashes and "." never move it;
    // last_two relies on this.
    last_end_ = pos_;
    return c;
  }
  return std::nullopt;
}

// Whole components are compared, so "/ab" does not start with "/a"; an empty prefix matches every
// path.
bool starts_with(PathRef p, PathRef prefix) {
  ComponentCursor a(p), b(prefix);
  while (auto pc = b.next()) {
    auto ac = a.next();
    if (!ac || *ac != *pc) return false;
  }
  return true;
}

bool equal(PathRef x, PathRef y) {
  ComponentCursor a(x), b(y);
  for (;;) {
    auto ac = a.next();
    auto bc = b.next();
    if (!ac || !bc) return !ac && !bc;
    if (*ac != *bc) return false;
  }
}

std::string join(PathRef folder, PathRef rel) {
  std::string_view f = folder.bytes, r = rel.bytes;
  // An absolute `rel` replaces the folder altogether.
  if (!r.empty() && r.front() == '/') return std::string(r);
  if (r.empty()) return std::string(f);
  if (f.empty()) return std::string(r);
  std::string out;
  out.reserve(f.size() + 1 + r.size());
  out.append(f);
  if (out.back() != '/') out.push_back('/');
  out.append(r);
  return out;
}

namespace {

struct LastTwo {
  std::optional<std::string_view> last;
  std::size_t before_last_end = 0;  // end offset of the component before the last (0 if none)
  bool has_before = false;
};

// The cursor knows only its latest end, so the one before is carried along: "/a/b/" gives last "b"
// and before_last_end 2, from which parent cuts "/a".
LastTwo last_two(std::string_view p) {
  LastTwo out;
  ComponentCursor cur(p);
  std::size_t prev_end = 0;
  while (auto c = cur.next()) {
    if (out.last) {
      out.has_before = true;
      out.before_last_end = prev_end;
    }
    out.last = c;
    prev_end = cur.end_offset();
  }
  return out;
}

}  // namespace

std::optional<std::string_view> file_name(PathRef p) {
  auto c = last_two(p.bytes).last;
  if (!c || *c == "/" || *c == "..") return std::nullopt;
  return c;
}

std::optional<std::string_view> extension(PathRef p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot starts a name, not an extension: ".bashrc" has none, "x.tar.gz" has "gz", and
  // "x." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> parent(PathRef p) {
  LastTwo lt = last_two(p.bytes);
  if (!lt.last || *lt.last == "/") return std::nullopt;
  // A lone relative name such as "a" has an empty parent, which differs from the nullopt given for
  // "/" or an empty path.
  if (!lt.has_before) return p.bytes.substr(0, 0);
  return p.bytes.substr(0, lt.before_last_end);
}

std::optional<std::string> relative_to(PathRef p, PathRef base) {
  ComponentCursor a(p), b(base);
  while (auto bc = b.next()) {
    auto ac = a.next();
    if (!ac || *ac != *bc) return std::nullopt;
  }
  std::string out;
  while (auto c = a.next()) {
    if (!out.empty()) out.push_back('/');
    out.append(*c);
  }
  return out;
}

}  // namespace tavo_platform::path
