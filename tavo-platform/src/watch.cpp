// The change channel and the debug form of changes.
//
// The channel is a mutex-guarded deque with a condition variable. It is unbounded on purpose: a
// watcher's reader must never stall behind a slow consumer, because the kernel's own queue would
// then overflow and every event would be lost at once. Sender copies are counted so the receiver
// can tell "nothing yet" from "nothing ever again".
#include "tavo_platform/watch.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "tavo_platform/inotify.hpp"

namespace tavo_platform::watch {

struct ChangeChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

namespace {

std::string quoted(const std::filesystem::path& path) {
  // Bytes as given; a path need not be UTF-8, and the debug form is for people, not parsers.
  return fmt::format("\"{}\"", path.native());
}

struct DebugVisitor {
  std::string operator()(const change::Created& c) const {
    return fmt::format("Created({})", quoted(c.path));
  }
  std::string operator()(const change::Modified& c) const {
    return fmt::format("Modified({})", quoted(c.path));
  }
  std::string operator()(const change::Deleted& c) const {
    return fmt::format("Deleted({})", quoted(c.path));
  }
  std::string operator()(const change::Renamed& c) const {
    return fmt::format("Renamed {{ from: {}, to: {} }}", quoted(c.from), quoted(c.to));
  }
  std::string operator()(const change::RescanSubtree& c) const {
    return fmt::format("RescanSubtree({})", quoted(c.path));
  }
  std::string operator()(const change::RescanAll&) const { return "RescanAll"; }
  std::string operator()(const change::ReplayDone&) const { return "ReplayDone"; }
};

struct PathVisitor {
  const std::filesystem::path* operator()(const change::Created& c) const { return &c.path; }
  const std::filesystem::path* operator()(const change::Modified& c) const { return &c.path; }
  const std::filesystem::path* operator()(const change::Deleted& c) const { return &c.path; }
  const std::filesystem::path* operator()(const change::Renamed& c) const { return &c.to; }
  const std::filesystem::path* operator()(const change::RescanSubtree& c) const { return &c.path; }
  const std::filesystem::path* operator()(const change::RescanAll&) const { return nullptr; }
  const std::filesystem::path* operator()(const change::ReplayDone&) const { return nullptr; }
};

}  // namespace

std::string debug_string(const Change& change) {
  return std::visit(DebugVisitor{}, change);
}

const std::filesystem::path* change_path(const Change& change) {
  return std::visit(PathVisitor{}, change);
}

// ---- sender ----

ChangeSender::ChangeSender(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

ChangeSender::ChangeSender(const ChangeSender& other) : channel_(other.channel_) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

ChangeSender& ChangeSender::operator=(const ChangeSender& other) {
  if (this != &other) {
    ChangeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ChangeSender::ChangeSender(ChangeSender&& other) noexcept : channel_(std::move(other.channel_)) {}

ChangeSender& ChangeSender::operator=(ChangeSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChangeSender::~ChangeSender() {
  release();
}

void ChangeSender::release() noexcept {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    --channel_->senders;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

bool ChangeSender::send(Change change, Cursor cursor) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    channel_->queue.push_back(Event{std::move(change), cursor});
  }
  channel_->ready.notify_one();
  return true;
}

bool ChangeSender::send_all(std::vector<Event> events) const {
  if (!channel_) return false;
  if (events.empty()) return true;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    for (auto& event : events) channel_->queue.push_back(std::move(event));
  }
  channel_->ready.notify_one();
  return true;
}

// ---- receiver ----

ChangeReceiver::ChangeReceiver(std::shared_ptr<ChangeChannel> channel) : channel_(std::move(channel)) {}

ChangeReceiver& ChangeReceiver::operator=(ChangeReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChangeReceiver::~ChangeReceiver() {
  release();
}

void ChangeReceiver::release() noexcept {
  if (!channel_) return;
  std::deque<Event> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->queue);  // freed outside the lock
  }
  channel_.reset();
}

std::expected<Event, RecvError> ChangeReceiver::recv_timeout(std::chrono::nanoseconds timeout) {
  if (!channel_) return std::unexpected(RecvError::Disconnected);
  std::unique_lock lock(channel_->mutex);
  const bool woke = channel_->ready.wait_for(
      lock, timeout, [&] { return !channel_->queue.empty() || channel_->senders == 0; });
  if (!channel_->queue.empty()) {
    Event event = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return event;
  }
  if (woke && channel_->senders == 0) return std::unexpected(RecvError::Disconnected);
  return std::unexpected(RecvError::Timeout);
}

std::pair<ChangeSender, ChangeReceiver> change_channel() {
  auto channel = std::make_shared<ChangeChannel>();
  return {ChangeSender(channel), ChangeReceiver(channel)};
}

std::unique_ptr<Watcher> default_watcher(std::shared_ptr<const rules::ExcludeRules> rules) {
  return std::make_unique<inotify::InotifyWatcher>(std::chrono::milliseconds(300), std::move(rules));
}

}  // namespace tavo_platform::watch
