// The channel every producer thread of this component hands its results over: a multi-producer,
// single-consumer queue of messages, each with a weight that counts against the capacity (a batch
// of records weighs its record count; a batch counted as one message weighs 1).
//
// - `send` blocks while the queued weight plus the message's would exceed the capacity (a message
//   heavier than the whole capacity still goes through an empty channel), and fails at once,
//   also when already blocked, once the receiver is gone. A channel made with `kUnbounded` never
//   blocks a sender: the watcher's reader must never stall behind a slow consumer, or the
//   kernel's own queue would overflow and every event would be lost at once.
// - `recv` blocks while the channel is empty and answers none once every sender is gone and the
//   queue is drained; `recv_for` waits at most a given time.
// Senders are copied per producer thread; the channel notices the last one going away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tavo_platform/stream.hpp"
#include "tavo_platform/watch.hpp"

namespace tavo_platform::channel {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <typename Msg>
class State {
 public:
  explicit State(std::size_t capacity) : capacity_(capacity) {}

  bool send(Msg msg, std::size_t weight) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || fits(weight); });
    if (receiver_gone_) return false;
    queue_.emplace_back(std::move(msg), weight);
    queued_ += weight;
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues the messages in order, each of weight 1, under one lock and with one wake-up.
  bool send_all(std::vector<Msg> msgs) {
    if (msgs.empty()) return !closed();
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || fits(msgs.size()); });
    if (receiver_gone_) return false;
    for (Msg& m : msgs) queue_.emplace_back(std::move(m), 1);
    queued_ += msgs.size();
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<Msg> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    return pop(lock);
  }

  // The receive outcomes are the watcher's (time-out, disconnected), the one place they surface.
  std::expected<Msg, watch::RecvError> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool woke = not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
    if (auto msg = pop(lock)) return std::move(*msg);
    return std::unexpected(woke ? watch::RecvError::Disconnected : watch::RecvError::Timeout);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) {
      lock.unlock();
      not_empty_.notify_all();
    }
  }
  void drop_receiver() {
    std::deque<std::pair<Msg, std::size_t>> dropped;  // freed outside the lock
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      closed_.store(true, std::memory_order_relaxed);
      dropped.swap(queue_);
      queued_ = 0;
    }
    not_full_.notify_all();
  }
  // A cheap look, without the lock, for producers that want to stop early.
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  bool fits(std::size_t weight) const {
    return capacity_ == kUnbounded || queued_ == 0 || queued_ + weight <= capacity_;
  }

  // The front message, if any; releases the lock.
  std::optional<Msg> pop(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    auto [msg, weight] = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= weight;
    lock.unlock();
    // One sender per freed slot: waking them all would have every blocked walker race for the
    // lock only to find the channel full again. A woken sender whose message still does not
    // fit waits again; the next receive wakes another.
    not_full_.notify_one();
    return std::move(msg);
  }

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::pair<Msg, std::size_t>> queue_;
  std::size_t queued_ = 0;
  const std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::atomic<bool> closed_{false};
};

template <typename Msg>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<Msg>> s) : state_(std::move(s)) { state_->add_sender(); }
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() { reset(); }

  // False when the receiver is gone (the message is dropped).
  bool send(Msg msg, std::size_t weight = 1) const { return state_ && state_->send(std::move(msg), weight); }
  bool send_all(std::vector<Msg> msgs) const { return state_ && state_->send_all(std::move(msgs)); }
  bool closed() const { return !state_ || state_->closed(); }
  void reset() {
    if (state_) state_->drop_sender();
    state_.reset();
  }

 private:
  std::shared_ptr<State<Msg>> state_;
};

template <typename Msg>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<Msg>> s) : state_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }
  std::optional<Msg> recv() { return state_ ? state_->recv() : std::nullopt; }

 private:
  std::shared_ptr<State<Msg>> state_;
};

// A new channel: one sender (copy it per producer) and the receiver.
template <typename Msg>
std::pair<Sender<Msg>, Receiver<Msg>> make(std::size_t capacity) {
  auto state = std::make_shared<State<Msg>>(capacity);
  return {Sender<Msg>(state), Receiver<Msg>(state)};
}

// A stream over a channel of record batches: batches in order of arrival, records within a batch
// in their order. Dropping the stream drops the receiver, which is what tells the producers to
// stop.
template <typename T>
Stream<T> flatten(Receiver<std::vector<T>> rx) {
  return Stream<T>::from_fn(
      [rx = std::move(rx), batch = std::vector<T>(), pos = std::size_t{0}]() mutable -> std::optional<T> {
        while (pos == batch.size()) {
          auto next = rx.recv();
          if (!next) return std::nullopt;
          batch = std::move(*next);
          pos = 0;
        }
        return std::move(batch[pos++]);
      });
}

}  // namespace tavo_platform::channel
