/*
 * Each worker loops in run, taking the oldest job under the mutex and executing it outside the
 * lock.
 */
#include "pool.hpp"

namespace tavo_desktop {

WorkerPool::WorkerPool(std::size_t workers, std::size_t queue_limit) : limit_(queue_limit) {
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
    threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  std::deque<std::pair<Job, Job>> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Waiting jobs are taken out under the lock, so their cancel callbacks can run without it
    // after the join.
    left.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& [job, cancel] : left)
    if (cancel) cancel();
}

bool WorkerPool::submit(Job job, Job cancel) {
  {
    std::lock_guard lock(mutex_);
    // The limit counts waiting jobs only, not running ones.
    if (stopping_ || queue_.size() >= limit_) return false;
    queue_.emplace_back(std::move(job), std::move(cancel));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work.
      if (stopping_) return;
      job = std::move(queue_.front().first);
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tavo_desktop
