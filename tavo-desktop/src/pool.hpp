// A fixed set of worker threads over a bounded queue: the shell's async run time. A full queue
// refuses the job rather than letting a page pile up work without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavo_desktop {

class WorkerPool {
 public:
  using Job = std::function<void()>;
  // `cancel` runs, on the destroying thread, for every job still waiting at destruction.
  WorkerPool(std::size_t workers, std::size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the job is not taken).
  bool submit(Job job, Job cancel);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Job, Job>> queue_;
  std::size_t limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavo_desktop
