// File-system change streams.
//
// A `Watcher` turns the changes under a set of roots into a stream of `Change` values, each tagged
// with the `Cursor` of the event that produced it. The consumer keeps the cursor of the last change
// it applied; a watcher that `supports_replay` can start a later watch from that cursor and deliver
// what happened in between, as long as `journal_id` of the root is still the one stored with it.
// Without replay (or after `RescanAll` / `RescanSubtree`) the consumer compares the tree with the
// index instead of trusting events.
//
// Each watch has its own producer and an unbounded channel, so the producer never blocks on a slow
// consumer. The stream's `guard` owns the producer: destroying it stops the producer and waits for
// it, after which nothing more is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavo_platform/error.hpp"

namespace tavo_platform::rules {
struct ExcludeRules;
}
namespace tavo_platform::channel {
template <typename Msg>
class State;  // the component's internal channel; the watcher holds its sending ends
}

namespace tavo_platform::watch {

// Identifies an event in the watcher's history; later events have larger cursors.
using Cursor = std::uint64_t;

namespace change {
// An item appeared, or changed in a way that is not a content change.
struct Created {
  std::filesystem::path path;
  bool operator==(const Created&) const = default;
};
// A file's contents or metadata changed.
struct Modified {
  std::filesystem::path path;
  bool operator==(const Modified&) const = default;
};
// The item no longer exists.
struct Deleted {
  std::filesystem::path path;
  bool operator==(const Deleted&) const = default;
};
// Part of the interface for watchers that can pair the two ends of a rename; ours report a rename
// as `Deleted` of the old path and `Created` of the new one.
struct Renamed {
  std::filesystem::path from;
  std::filesystem::path to;
  bool operator==(const Renamed&) const = default;
};
// Events below this folder were merged or may have been missed: compare the whole subtree.
struct RescanSubtree {
  std::filesystem::path path;
  bool operator==(const RescanSubtree&) const = default;
};
// Events were lost or the watched tree changed as a whole: compare the whole root.
struct RescanAll {
  bool operator==(const RescanAll&) const = default;
};
// Replay of stored history is finished; every later change is live.
struct ReplayDone {
  bool operator==(const ReplayDone&) const = default;
};
}  // namespace change

using Change = std::variant<change::Created, change::Modified, change::Deleted, change::Renamed,
                            change::RescanSubtree, change::RescanAll, change::ReplayDone>;

// The variant name with its payload, for logs and test messages:
// `Created("/a/b")`, `Renamed { from: "/a", to: "/b" }`, `RescanAll`.
std::string debug_string(const Change& change);

// The path a change is about; none for `RescanAll` and `ReplayDone` (`to` for `Renamed`).
const std::filesystem::path* change_path(const Change& change);

struct Event {
  Change change;
  Cursor cursor = 0;
  bool operator==(const Event&) const = default;
};

// How a wait for the next change ended without one. These are the outcomes of a receive, not
// failures: the consumer polls with a short time-out and branches on them, so they stay a plain
// enumeration rather than a PlatformError.
enum class RecvError {
  Timeout,       // nothing arrived within the timeout
  Disconnected,  // every sending end is gone and nothing is left
};

class ChangeReceiver;

// The sending end of an unbounded change channel (the component's one channel, carrying
// `Event`s). Copies share the channel; the receiver sees `Disconnected` once every copy is gone
// and the queue is drained.
class ChangeSender {
 public:
  ChangeSender(const ChangeSender& other);
  ChangeSender& operator=(const ChangeSender& other);
  ChangeSender(ChangeSender&& other) noexcept;
  ChangeSender& operator=(ChangeSender&& other) noexcept;
  ~ChangeSender();

  // Queues one event; false when the receiving end is gone (the event is dropped). Never blocks
  // beyond a short lock.
  bool send(Change change, Cursor cursor) const;
  // Queues several events at once, in order, waking the receiver once.
  bool send_all(std::vector<Event> events) const;

 private:
  friend std::pair<ChangeSender, ChangeReceiver> change_channel();
  explicit ChangeSender(std::shared_ptr<channel::State<Event>> channel);
  void release() noexcept;
  std::shared_ptr<channel::State<Event>> channel_;
};

// The receiving end; move-only. Destroying it makes every later send fail.
class ChangeReceiver {
 public:
  ChangeReceiver(ChangeReceiver&& other) noexcept = default;
  ChangeReceiver& operator=(ChangeReceiver&& other) noexcept;
  ChangeReceiver(const ChangeReceiver&) = delete;
  ChangeReceiver& operator=(const ChangeReceiver&) = delete;
  ~ChangeReceiver();

  // The next event, waiting at most `timeout` for one.
  std::expected<Event, RecvError> recv_timeout(std::chrono::nanoseconds timeout);
  // The next event if one is queued, without waiting.
  std::expected<Event, RecvError> try_recv() { return recv_timeout(std::chrono::nanoseconds{0}); }

 private:
  friend std::pair<ChangeSender, ChangeReceiver> change_channel();
  explicit ChangeReceiver(std::shared_ptr<channel::State<Event>> channel);
  void release() noexcept;
  std::shared_ptr<channel::State<Event>> channel_;
};

// A new unbounded channel of (change, cursor) pairs: what a watcher hands its stream, and what a
// stand-in watcher of a test feeds.
std::pair<ChangeSender, ChangeReceiver> change_channel();

// Owns the producer of a stream; destroying it stops the producer and returns once the producer
// can no longer send.
class StreamGuard {
 public:
  virtual ~StreamGuard() = default;
};

// One watch: the changes, and the guard that keeps their source alive. Destroying the stream
// destroys the guard first, so no event is produced for a receiver that is already gone.
struct ChangeStream {
  ChangeReceiver rx;
  std::unique_ptr<StreamGuard> guard;

  std::expected<Event, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    return rx.recv_timeout(timeout);
  }

  ChangeStream(ChangeReceiver receiver, std::unique_ptr<StreamGuard> g)
      : rx(std::move(receiver)), guard(std::move(g)) {}
  ChangeStream(ChangeStream&&) noexcept = default;
  ChangeStream& operator=(ChangeStream&& other) noexcept {
    guard.reset();  // stop our producer before taking the other stream
    rx = std::move(other.rx);
    guard = std::move(other.guard);
    return *this;
  }
  ~ChangeStream() { guard.reset(); }
};

class Watcher {
 public:
  virtual ~Watcher() = default;

  // Starts watching `roots` (folders; changes are reported below each root in the form given
  // here). With `since`, replays the stored changes after that cursor first, where supported;
  // either way `ReplayDone` marks the point from which changes are live. A root that cannot be
  // resolved fails at once with an Io error (no_such_file_or_directory for a missing root,
  // not_a_directory for a file); a failure to set up the event source (an EventSource error) is
  // retried three times after 0.2 s, 1 s and 3 s.
  virtual std::expected<ChangeStream, PlatformError> watch(const std::vector<std::filesystem::path>& roots,
                                                           std::optional<Cursor> since) = 0;

  // Whether `watch` can replay history from a stored cursor.
  virtual bool supports_replay() const = 0;

  // The cursor of the latest event so far.
  virtual Cursor current_cursor() const = 0;

  // Identifies the event history that cursors for `root` belong to; a stored cursor is meaningful
  // only while this stays the same. None when the root's file system has no such identity; an
  // error when the root cannot be examined.
  virtual std::expected<std::optional<std::string>, PlatformError> journal_id(
      const std::filesystem::path& root) const = 0;
};

// The system's watcher, with a latency of 0.3 s. Folders that `rules` exclude are not watched
// (nor anything below them); without rules every folder is.
std::unique_ptr<Watcher> default_watcher(std::shared_ptr<const rules::ExcludeRules> rules = nullptr);

}  // namespace tavo_platform::watch
