// The connection threads of an accept loop: each runs on its own thread with a done flag, ended
// ones are joined when the loop next looks, and all are joined when the loop ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace tavo_daemon {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { join_all(); }

  // Connections still being served.
  std::size_t active() const { return active_.load(); }

  // Joins the threads that have ended.
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Runs `serve` on a new thread. Throws std::system_error when the thread cannot be created
  // (nothing is counted then; the caller closes the connection).
  template <class F>
  void spawn(F&& serve) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    active_.fetch_add(1);
    try {
      std::thread t([this, done, serve = std::forward<F>(serve)]() mutable {
        serve();
        active_.fetch_sub(1);
        done->store(true);
      });
      workers_.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
      active_.fetch_sub(1);
      throw;
    }
  }

  void join_all() {
    for (Worker& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  std::atomic<std::size_t> active_{0};
};

}  // namespace tavo_daemon
