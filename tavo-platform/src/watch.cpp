// The receiving end of a watch, the debug form of changes, and the default watcher.
#include "tavo_platform/watch.hpp"

#include <fmt/format.h>

#include "channel.hpp"
#include "inotify/watcher.hpp"

namespace tavo_platform::watch {

namespace {

// Formats the native byte string directly, so nothing is converted or escaped: a quote or newline
// inside a name appears unchanged in the output.
std::string quoted(const std::filesystem::path& path) {
  // Bytes as given; a path need not be UTF-8, and the debug form is for people, not parsers.
  return fmt::format("\"{}\"", path.native());
}

// Has no catch-all overload, so std::visit stops compiling here if Change gains an alternative
// that no overload accepts.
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
    // Doubled braces are fmt's escape for literal ones; a rename of a to b prints as Renamed {
    // from: "a", to: "b" }.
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
  // A rename answers with the new path, where the entry now is; a caller that also needs the old
  // one must look into the variant itself.
  const std::filesystem::path* operator()(const change::Renamed& c) const { return &c.to; }
  const std::filesystem::path* operator()(const change::RescanSubtree& c) const { return &c.path; }
  const std::filesystem::path* operator()(const change::RescanAll&) const { return nullptr; }
  const std::filesystem::path* operator()(const change::ReplayDone&) const { return nullptr; }
};

}  // namespace

std::string debug_string(const Change& change) {
  return std::visit(DebugVisitor{}, change);
}

// The result points into the given change, so it must not outlive it. RescanAll and ReplayDone
// name no path and give null.
const std::filesystem::path* change_path(const Change& change) {
  return std::visit(PathVisitor{}, change);
}

// ---- sender ----

ChangeSender::ChangeSender(std::shared_ptr<channel::State<Event>> channel) : channel_(std::move(channel)) {
  // Counts this sender in the channel; release() undoes it with drop_sender(). The pointer must
  // not be null here.
  channel_->add_sender();
}

ChangeSender::ChangeSender(const ChangeSender& other) : channel_(other.channel_) {
  // A moved-from sender has no channel, and copying it gives another empty one with nothing to
  // count.
  if (channel_) channel_->add_sender();
}

ChangeSender& ChangeSender::operator=(const ChangeSender& other) {
  // The temporary is counted before the move assignment drops the old channel, so when both sides
  // share one channel its sender count never dips in between.
  if (this != &other) *this = ChangeSender(other);
  return *this;
}

// Takes over the source's count instead of adding one; the source is left null, so its destructor
// drops nothing.
ChangeSender::ChangeSender(ChangeSender&& other) noexcept : channel_(std::move(other.channel_)) {}

ChangeSender& ChangeSender::operator=(ChangeSender&& other) noexcept {
  if (this != &other) {
    // Without this the old channel would keep a count that no sender holds. The self check matters
    // too: releasing first would throw away the very pointer about to be moved.
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ChangeSender::~ChangeSender() {
  release();
}

void ChangeSender::release() noexcept {
  // Makes a second call harmless, so one count is dropped exactly once even after a move.
  if (!channel_) return;
  channel_->drop_sender();
  channel_.reset();
}

bool ChangeSender::send(Change change, Cursor cursor) const {
  // An empty sender answers false without building an event.
  return channel_ && channel_->send(Event{std::move(change), cursor}, 1);
}

bool ChangeSender::send_all(std::vector<Event> events) const {
  return channel_ && channel_->send_all(std::move(events));
}

// ---- receiver ----

ChangeReceiver::ChangeReceiver(std::shared_ptr<channel::State<Event>> channel)
    : channel_(std::move(channel)) {}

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
  // Must come before the reset, which may destroy the channel state.
  channel_->drop_receiver();
  channel_.reset();
}

std::expected<Event, RecvError> ChangeReceiver::recv_timeout(std::chrono::nanoseconds timeout) {
  // A moved-from receiver reports disconnection at once instead of waiting out the timeout.
  if (!channel_) return std::unexpected(RecvError::Disconnected);
  return channel_->recv_for(timeout);
}

std::pair<ChangeSender, ChangeReceiver> change_channel() {
  // Both ends share ownership of the state, so it lives until the last of them lets go; this local
  // reference ends on return.
  auto channel = std::make_shared<channel::State<Event>>(channel::kUnbounded);
  return {ChangeSender(channel), ChangeReceiver(channel)};
}

std::unique_ptr<Watcher> default_watcher(std::shared_ptr<const rules::ExcludeRules> rules) {
  return std::make_unique<inotify::InotifyWatcher>(std::chrono::milliseconds(300), std::move(rules));
}

}  // namespace tavo_platform::watch
