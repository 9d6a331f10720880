#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {

// A fixed number of threads that run posted tasks, taken in the order they were posted;
// with one thread the tasks run one after the other in that order. However many tasks
// arrive, no more threads than that work on them: the rest wait in the queue.
//
// Threads: post from any thread. Destroying the pool lets the running tasks finish, drops
// the waiting ones and joins the threads; it must not happen on one of them.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantor
