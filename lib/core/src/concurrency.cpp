/*
 * Runs jobs on a fixed set of threads that take them in FIFO order from one queue guarded by
 * mutex_, waking on ready_. The destructor sets stopping_, wakes every worker and joins them;
 * workers exit only once the queue is empty, so jobs queued before destruction still run.
 */
#include "bramble/core/concurrency.hpp"

#include <algorithm>

namespace bramble::core {

WorkerPool::WorkerPool(std::size_t threads) {
  // Asking for zero threads still yields one.
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping_ is set.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock so other workers and enqueue are not held up.
    job();
  }
}

std::size_t WorkerPool::default_threads() {
  // Twice the hardware threads, kept within 4..32: 8 gives 16, and a reported 0 gives 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() * 2, 4, 32);
}

WorkerPool& WorkerPool::blocking() {
  // One pool shared by every caller, built on first use and joined at program exit.
  static WorkerPool pool;
  return pool;
}

}  // namespace bramble::core
