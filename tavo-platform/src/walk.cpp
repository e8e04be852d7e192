// The parallel directory walk.
//
// Walker threads share a stack of folders still to list. A thread takes a folder, reads its
// entries with getdents64 into a buffer of its own, applies the exclusion rules by the type the
// listing gives (lstat only for DT_UNKNOWN), takes each survivor's status relative to the open
// folder (one name looked up, never the whole path again), and collects the records in a local batch. Batches
// go to the consumer's channel whole, so the channel's lock is taken once per batch and not once per record.
//
// Ordering: subfolders found while listing a folder are put on the shared stack only after the
// batch holding their own records has been sent. Another thread can therefore never send a
// subfolder's contents before the subfolder's record.
//
// Stopping: the channel refuses sends once the consumer is gone, and wakes a sender blocked on a
// full channel. The thread that sees the refusal raises the stop flag, which every thread checks
// between entries and before taking the next folder.
#include "tavo_platform/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "tavo_platform/log.hpp"
#include "tavo_platform/path.hpp"
#include "walk_entry.hpp"

namespace tavo_platform::walk {

namespace {

namespace fs = std::filesystem;
using channel::Sender;
using Batch = std::vector<FileMeta>;

constexpr std::size_t kChannelRecords = 4096;
constexpr std::size_t kBatchRecords = 256;
constexpr std::size_t kDentsBuffer = 64 * 1024;
constexpr std::string_view kTarget = "tavo_platform::walk";

struct Shared {
  Shared(std::shared_ptr<const rules::ExcludeRules> r, std::string root_path,
         std::shared_ptr<UnlistedFolders> u)
      : rules(std::move(r)), root(std::move(root_path)), unlisted(std::move(u)) {}

  const std::shared_ptr<const rules::ExcludeRules> rules;
  const std::string root;
  const std::shared_ptr<UnlistedFolders> unlisted;  // may be null

  void note_unlisted(const std::string& dir) {
    if (unlisted) unlisted->add(dir);
  }

  std::mutex mutex;
  std::condition_variable work;
  std::vector<std::string> pending;  // folders still to list (a stack: depth first, bounded)
  unsigned busy = 0;                 // threads listing a folder, which may add more
  std::atomic<bool> stop{false};

  // The next folder to list; none once the walk is complete or stopped.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex);
    work.wait(lock, [&] { return stop.load() || !pending.empty() || busy == 0; });
    if (stop.load() || pending.empty()) return std::nullopt;
    std::string dir = std::move(pending.back());
    pending.pop_back();
    ++busy;
    return dir;
  }

  void publish(std::vector<std::string>& dirs) {
    if (dirs.empty()) return;
    {
      std::lock_guard lock(mutex);
      for (auto& d : dirs) pending.push_back(std::move(d));
    }
    if (dirs.size() == 1) {
      work.notify_one();
    } else {
      work.notify_all();
    }
    dirs.clear();
  }

  void finished() {
    bool idle;
    {
      std::lock_guard lock(mutex);
      idle = --busy == 0 && pending.empty();
    }
    if (idle) work.notify_all();
  }

  bool nothing_pending() {
    std::lock_guard lock(mutex);
    return pending.empty();
  }

  void halt() {
    {
      std::lock_guard lock(mutex);
      stop.store(true);
      pending.clear();
    }
    work.notify_all();
  }
};

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

class Walker {
 public:
  Walker(std::shared_ptr<Shared> shared, Sender<Batch> tx)
      : shared_(std::move(shared)), tx_(std::move(tx)), buffer_(kDentsBuffer) {}

  void run() {
    for (;;) {
      // Records of small folders wait for more in the local batch; before this thread may wait
      // for work, it hands them over, so no record is held while the walk idles.
      if (shared_->nothing_pending() && !flush()) break;
      auto dir = shared_->take();
      if (!dir) break;
      list(*dir);
      shared_->finished();
    }
    if (!shared_->stop.load(std::memory_order_relaxed)) flush();
  }

 private:
  // Sends the batch, then makes the subfolders it announced available to every thread.
  bool flush() {
    if (!batch_.empty()) {
      const std::size_t n = batch_.size();
      if (!tx_.send(std::move(batch_), n)) {
        shared_->halt();
        return false;
      }
      batch_ = Batch();
      batch_.reserve(kBatchRecords);
    }
    shared_->publish(subdirs_);
    return true;
  }

  void list(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      log::warn(kTarget, "遍历出错，跳过该条目", {{"err", fmt::format("{}: {}", dir, errno_text(err))}});
      if (err != ENOENT && err != ENOTDIR) shared_->note_unlisted(dir);
      return;
    }
    // Below a folder that no path rule reaches into, the name rules alone decide.
    names_only_ = !shared_->rules->path_rules_inside(dir);
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (n < 0) {
        const int err = errno;
        log::warn(kTarget, "遍历出错，跳过该条目", {{"err", fmt::format("{}: {}", dir, errno_text(err))}});
        if (err != ENOENT) shared_->note_unlisted(dir);
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
        off += e->d_reclen;
        if (shared_->stop.load(std::memory_order_relaxed)) break;
        visit(fd, dir, *e);
      }
      if (shared_->stop.load(std::memory_order_relaxed)) break;
    }
    ::close(fd);
    // A folder with subfolders hands its batch over now: their records must reach the consumer
    // before another thread can list them. A leaf folder's records may ride with the next
    // folder's, so a tree of small folders costs one hand-over per batch, not one per folder.
    if (!shared_->stop.load(std::memory_order_relaxed) &&
        (!subdirs_.empty() || batch_.size() >= kBatchRecords)) {
      flush();
    }
  }

  void visit(int fd, const std::string& dir, const struct dirent64& e) {
    const char* name = e.d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return;

    const auto typed = type_entry(fd, name, e.d_type);
    if (!typed || typed->type == EntryType::Other) return;  // links, sockets, devices, pipes
    const bool listed_as_dir = typed->type == EntryType::Dir;
    std::optional<FileStatus> st = typed->status;

    fs::path full(path::join(dir, name));
    const rules::ExcludeRules& r = *shared_->rules;
    if (excluded(r, name, full, listed_as_dir)) return;

    if (!st) {
      auto s = status_at(fd, name, false);
      if (!s) {
        log::warn(kTarget, "stat 失败，跳过", {{"path", full.native()}, {"err", s.error().message()}});
        return;
      }
      st = *s;
    }
    if (!st->is_dir() && !st->is_regular()) return;  // replaced meanwhile
    if (st->is_dir() != listed_as_dir && excluded(r, name, full, st->is_dir())) {
      return;  // replaced by an entry of the other type, which the other rules exclude
    }
    FileMeta meta = file_meta(std::move(full), *st);
    if (meta.kind == EntryKind::Dir) subdirs_.push_back(meta.path.native());
    batch_.push_back(std::move(meta));
    if (batch_.size() >= kBatchRecords) flush();
  }

  // `name` is the last component of `p`, as the listing gave it.
  bool excluded(const rules::ExcludeRules& r, const char* name, const fs::path& p, bool is_dir) const {
    if (names_only_) return is_dir ? r.is_excluded_dir_by_name(p) : r.is_excluded_file_name(name);
    return is_dir ? r.is_excluded_dir(p) : r.is_excluded_file(p);
  }

  std::shared_ptr<Shared> shared_;
  bool names_only_ = false;
  Sender<Batch> tx_;
  std::vector<char> buffer_;
  Batch batch_;
  std::vector<std::string> subdirs_;
};

void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

// The root passes every rule; only its type decides whether there is anything to list.
bool root_is_listable(const std::string& root) {
  auto st = status_nofollow(root);
  if (!st) {
    log::warn(kTarget, "遍历出错，跳过该条目", {{"err", fmt::format("{}: {}", root, st.error().message())}});
    return false;
  }
  return st->is_dir();
}

void coordinate(std::shared_ptr<Shared> shared, Sender<Batch> tx) {
  name_thread("tavo-walk");
  if (!root_is_listable(shared->root)) return;
  shared->pending.push_back(shared->root);

  std::vector<std::thread> walkers;
  const unsigned n = walker_threads();
  for (unsigned i = 0; i < n; ++i) {
    try {
      walkers.emplace_back([shared, tx] {
        name_thread("tavo-walker");
        Walker(shared, tx).run();
      });
    } catch (const std::system_error& e) {
      log::warn(kTarget, "遍历工作线程启动失败", {{"err", e.what()}});
    }
  }
  if (walkers.empty()) {
    // Better a slow walk than none: list on this thread.
    Walker(shared, std::move(tx)).run();
    return;
  }
  tx.reset();
  for (auto& w : walkers) w.join();
}

}  // namespace

std::optional<TypedEntry> type_entry(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return TypedEntry{EntryType::Dir, std::nullopt};
    case DT_REG:
      return TypedEntry{EntryType::Regular, std::nullopt};
    case DT_UNKNOWN:
      break;
    default:
      return TypedEntry{EntryType::Other, std::nullopt};
  }
  auto st = status_at(dir_fd, name, false);
  if (!st) return std::nullopt;
  const EntryType t = st->is_dir()       ? EntryType::Dir
                      : st->is_regular() ? EntryType::Regular
                                         : EntryType::Other;
  return TypedEntry{t, *st};
}

unsigned walker_threads() {
  const unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 4 : std::clamp(hc, 2u, 8u);
}

Stream<FileMeta> WalkEnumerator::enumerate(const fs::path& root) const {
  return enumerate_noting(root, nullptr);
}

Stream<FileMeta> WalkEnumerator::enumerate_noting(const fs::path& root,
                                                  std::shared_ptr<UnlistedFolders> unlisted) const {
  auto [tx, rx] = channel::make<Batch>(kChannelRecords);
  auto shared = std::make_shared<Shared>(rules_, root.native(), std::move(unlisted));
  try {
    std::thread(coordinate, std::move(shared), std::move(tx)).detach();
  } catch (const std::system_error& e) {
    log::critical(kTarget, "启动遍历线程", {{"err", e.what()}});
    std::abort();
  }
  return channel::flatten(std::move(rx));
}

}  // namespace tavo_platform::walk
