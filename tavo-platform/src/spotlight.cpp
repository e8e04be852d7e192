// The index-backed enumerator (see spotlight.hpp for the contract).
//
// One volume's listing is a pipeline: the tool writes NUL-terminated paths into a pipe; a
// reader splits them and drops what the rules or the sub-volumes exclude; par_stat's workers
// pull from that reader 256 paths at a time and take the status of each; a last filter applies
// the entry rules, which need the entry's type. The child process is owned jointly by the
// reader (which par_stat releases when its last worker stops) and by the stream handed out, so
// that dropping the stream kills the tool even while a worker sits in a blocking read.
#include "spotlight.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>

#include "par_stat.hpp"
#include "process.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/path.hpp"
#include "tavo_platform/utf8.hpp"

namespace tavo_platform::spotlight {

namespace fs = std::filesystem;
using Mounts = std::shared_ptr<const std::vector<fs::path>>;

namespace {

constexpr std::string_view kTarget = "tavo_platform::spotlight";
constexpr const char* kQuery = "kMDItemFSName == '*'";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kProbeOutputLimit = 64 * 1024;

// Component-wise ordering of paths (byte-wise per component).
bool component_less(const fs::path& a, const fs::path& b) {
  path::ComponentCursor ca(a), cb(b);
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    if (!x || !y) return !x && y;
    if (*x != *y) return *x < *y;
  }
}

// The paths of one listing, split at NUL bytes, as the tool writes them.
class ListingReader {
 public:
  ListingReader(int fd, std::shared_ptr<KillOnDrop> child) : fd_(fd), child_(std::move(child)) {}
  ListingReader(const ListingReader&) = delete;
  ~ListingReader() { ::close(fd_); }

  std::optional<std::string> next() {
    for (;;) {
      const auto nul = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.end(), '\0');
      if (nul != buffer_.end()) {
        std::string out(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), nul);
        pos_ = static_cast<std::size_t>(nul - buffer_.begin()) + 1;
        return out;
      }
      if (eof_) {
        if (pos_ == buffer_.size()) return std::nullopt;
        std::string out(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                        buffer_.end());  // unterminated last path
        pos_ = buffer_.size();
        return out;
      }
      fill();
    }
  }

 private:
  void fill() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    std::array<char, kReadBuffer> chunk;
    ssize_t n;
    do {
      n = ::read(fd_, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    // A read error other than an interruption will not go away by retrying: treat it as the end.
    if (n <= 0) {
      eof_ = true;
      return;
    }
    buffer_.insert(buffer_.end(), chunk.data(), chunk.data() + n);
  }

  int fd_;
  std::shared_ptr<KillOnDrop> child_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

struct SpotlightEnumerator::Impl {
  std::shared_ptr<const rules::ExcludeRules> rules;
  walk::WalkEnumerator walk;
  Options options;

  Stream<FileMeta> enumerate_volume(const std::shared_ptr<const Impl>& self, const fs::path& root,
                                    const fs::path& volume, const Mounts& mounts,
                                    std::shared_ptr<UnlistedFolders> unlisted = nullptr) const;
  std::optional<std::uint64_t> probe(const fs::path& volume) const;
  std::vector<fs::path> sub_volumes(const fs::path& root, const fs::path& volume, const Mounts& mounts) const;
  Stream<FileMeta> listing(const fs::path& root, const fs::path& volume, std::vector<fs::path> subs,
                           const std::shared_ptr<UnlistedFolders>& unlisted) const;
};

KillOnDrop::~KillOnDrop() {
  kill();
  process::wait_for(pid_);
}

void KillOnDrop::kill() const {
  ::kill(pid_, SIGKILL);
}

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Fields: id, parent id, major:minor, root, mount point, options, ...
    std::vector<std::string_view> fields;
    for (std::size_t pos = 0; fields.size() < 5 && pos <= line.size();) {
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      fields.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    if (fields.size() < 5 || fields[4].empty()) continue;
    const std::string_view field = fields[4];
    std::string mp;
    for (std::size_t i = 0; i < field.size(); ++i) {
      const auto is_oct = [&](std::size_t k) {
        return k < field.size() && field[k] >= '0' && field[k] <= '7';
      };
      if (field[i] == '\\' && is_oct(i + 1) && is_oct(i + 2) && is_oct(i + 3)) {
        mp.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                       (field[i + 3] - '0')));
        i += 3;
      } else {
        mp.push_back(field[i]);
      }
    }
    out.push_back(std::move(mp));
  }
  return out;
}

std::vector<fs::path> mounts_under(const fs::path& resolved, const fs::path& root,
                                   const fs::path& mountinfo) {
  std::ifstream in(mountinfo, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<fs::path> out;
  for (const std::string& mp : parse_mountinfo(text.str())) {
    auto rel = path::relative_to(mp, resolved);
    if (!rel || rel->empty()) continue;
    out.emplace_back(path::join(root, *rel));
  }
  std::sort(out.begin(), out.end(), component_less);
  // A mount point mounted over twice is one folder: list it once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const fs::path& a, const fs::path& b) { return path::equal(a, b); }),
            out.end());
  return out;
}

std::uint64_t parse_count(std::string_view output) {
  const std::string text = utf8::to_lossy(output);
  std::string_view s = text;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

SpotlightEnumerator::SpotlightEnumerator(rules::ExcludeRules rules, Options options) {
  auto shared = std::make_shared<const rules::ExcludeRules>(std::move(rules));
  // The walk gets its own copy of the same rules, as a separate owner would.
  auto copy = std::make_shared<const rules::ExcludeRules>(*shared);
  impl_ = std::make_shared<const Impl>(
      Impl{std::move(shared), walk::WalkEnumerator(std::move(copy)), std::move(options)});
}

Stream<FileMeta> SpotlightEnumerator::enumerate(const fs::path& root) const {
  return enumerate_noting(root, nullptr);
}

Stream<FileMeta> SpotlightEnumerator::enumerate_noting(const fs::path& root,
                                                       std::shared_ptr<UnlistedFolders> unlisted) const {
  auto mounts = std::make_shared<std::vector<fs::path>>();
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved != nullptr) {
    *mounts = mounts_under(resolved, root, impl_->options.mountinfo);
    ::free(resolved);
  }
  return impl_->enumerate_volume(impl_, root, root, std::move(mounts), std::move(unlisted));
}

Stream<FileMeta> SpotlightEnumerator::enumerate_volume(const fs::path& root, const fs::path& volume,
                                                       Mounts mounts) const {
  if (!mounts) mounts = std::make_shared<const std::vector<fs::path>>();
  return impl_->enumerate_volume(impl_, root, volume, mounts);
}

std::optional<std::uint64_t> SpotlightEnumerator::Impl::probe(const fs::path& volume) const {
  auto child = process::spawn_reading(options.program, {"-count", "-onlyin", volume.native(), kQuery});
  if (!child) {
    log::warn(kTarget, "mdfind 不可用，退回遍历", {{"err", child.error().message()}});
    return std::nullopt;
  }
  std::string output;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A count is a few bytes; keep draining a tool that says more, so it can finish, but do
    // not hold on to what it says.
    if (output.size() < kProbeOutputLimit) output.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(child->stdout_fd);
  const int status = process::wait_for(child->pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log::warn(kTarget, "mdfind 探测失败，退回遍历", {{"status", process::describe_wait_status(status)}});
    return std::nullopt;
  }
  const std::uint64_t n = parse_count(output);
  log::debug(kTarget, "Spotlight 探测", {{"root", volume.native()}, {"n", std::to_string(n)}});
  return n;
}

std::vector<fs::path> SpotlightEnumerator::Impl::sub_volumes(const fs::path& root, const fs::path& volume,
                                                             const Mounts& mounts) const {
  std::vector<fs::path> out;
  const auto strictly_inside = [&](const fs::path& m) {
    return !path::equal(m, volume) && path::starts_with(m, volume);
  };
  for (const fs::path& m : *mounts) {
    if (!strictly_inside(m)) continue;
    const bool nested = std::any_of(mounts->begin(), mounts->end(), [&](const fs::path& o) {
      return !path::equal(o, m) && strictly_inside(o) && path::starts_with(m, o);
    });
    if (nested) continue;
    if (rules->is_excluded_dir(m) || rules->is_excluded_file(m) || rules->has_excluded_ancestor(root, m))
      continue;
    out.push_back(m);
  }
  return out;
}

Stream<FileMeta> SpotlightEnumerator::Impl::listing(const fs::path& root, const fs::path& volume,
                                                    std::vector<fs::path> subs,
                                                    const std::shared_ptr<UnlistedFolders>& unlisted) const {
  auto child = process::spawn_reading(options.program, {"-0", "-onlyin", volume.native(), kQuery});
  if (!child) {
    log::warn(kTarget, "mdfind 启动失败，退回遍历", {{"err", child.error().message()}});
    return walk.enumerate_noting(volume, unlisted);
  }
  auto owner = std::make_shared<KillOnDrop>(child->pid);
  auto reader = std::make_shared<ListingReader>(child->stdout_fd, owner);
  auto paths = Stream<fs::path>::from_fn([reader, rules = rules, root, volume,
                                          subs = std::move(subs)]() -> std::optional<fs::path> {
    while (auto p = reader->next()) {
      const bool in_sub =
          std::any_of(subs.begin(), subs.end(), [&](const fs::path& s) { return path::starts_with(*p, s); });
      // The volume's own folder is never one of its records: the root is not an entry of its
      // tree, and a mounted volume's folder is reported once, from its own status, by the
      // enumeration of the volume around it.
      if (in_sub || path::equal(*p, root) || path::equal(*p, volume) ||
          rules->has_excluded_ancestor(root, *p)) {
        continue;
      }
      return fs::path(std::move(*p));
    }
    return std::nullopt;
  });
  reader.reset();

  // The handed-out stream kills the tool when it is dropped; reaping stays with the last owner.
  struct KillEarly {
    std::shared_ptr<KillOnDrop> child;
    ~KillEarly() {
      if (child) child->kill();
    }
  };
  auto early = std::make_shared<KillEarly>();
  early->child = std::move(owner);
  return Stream<FileMeta>::from_fn([stats = par_stat::par_stat(std::move(paths)), rules = rules, root,
                                    early = std::move(early)]() mutable -> std::optional<FileMeta> {
    while (auto m = stats.next()) {
      if (!rules->excludes_entry(root, m->path, m->kind != EntryKind::File)) return m;
    }
    return std::nullopt;
  });
}

Stream<FileMeta> SpotlightEnumerator::Impl::enumerate_volume(
    const std::shared_ptr<const Impl>& self, const fs::path& root, const fs::path& volume,
    const Mounts& mounts, std::shared_ptr<UnlistedFolders> unlisted) const {
  const auto n = probe(volume);
  if (!n || *n == 0) {
    log::info(kTarget, "Spotlight 未索引该卷，使用目录遍历", {{"dir", volume.native()}});
    return walk.enumerate_noting(volume, std::move(unlisted));
  }
  std::vector<fs::path> subs = sub_volumes(root, volume, mounts);

  std::vector<FileMeta> mount_records;
  for (const fs::path& s : subs) {
    if (auto st = status_nofollow(s)) mount_records.push_back(file_meta(s, *st));
  }

  std::vector<std::function<Stream<FileMeta>()>> parts;
  auto main = std::make_shared<Stream<FileMeta>>(listing(root, volume, subs, unlisted));
  parts.emplace_back([main] { return std::move(*main); });
  auto records = std::make_shared<std::vector<FileMeta>>(std::move(mount_records));
  parts.emplace_back([records] { return Stream<FileMeta>::of(std::move(*records)); });
  for (const fs::path& s : subs) {
    parts.emplace_back([self, root, s, mounts, unlisted] {
      return self->enumerate_volume(self, root, s, mounts, unlisted);
    });
  }
  return Stream<FileMeta>::concat(std::move(parts));
}

}  // namespace tavo_platform::spotlight

namespace tavo_platform {

std::unique_ptr<Enumerator> default_enumerator(rules::ExcludeRules rules) {
  return std::make_unique<spotlight::SpotlightEnumerator>(std::move(rules));
}

}  // namespace tavo_platform
