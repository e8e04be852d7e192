// The source of "now" for everything that stamps times into the store (queue claims, deferrals,
// stale-job cut-offs, content rows, model registrations) and for the indexing engine. Holders
// share one instance through a reference-counted pointer so tests can substitute a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavo_core::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time as whole Unix seconds.
  virtual std::int64_t now() const = 0;
};

using SharedClock = std::shared_ptr<const Clock>;

// Whole seconds since 1970-01-01T00:00:00Z, truncated; 0 for any instant before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The system's wall clock. Stateless; callable from any thread.
class SystemClock final : public Clock {
 public:
  std::int64_t now() const override;
};

// The process's one SystemClock, shared.
SharedClock shared_system_clock();

// A clock that only moves when told to; safe to read and move from different threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 0) : now_(start) {}
  std::int64_t now() const override { return now_.load(std::memory_order_relaxed); }
  void set(std::int64_t t) { now_.store(t, std::memory_order_relaxed); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace tavo_core::clock
