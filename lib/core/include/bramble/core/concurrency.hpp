#pragma once
// The concurrency primitives of the program: one blocking pool for store, file and keychain
// work, and channels that carry records between threads. Operations are blocking functions;
// cancelling one means requesting stop on its std::stop_token and letting it return promptly.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace bramble::core {

// A fixed set of worker threads running queued jobs in order of submission.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = default_threads());
  ~WorkerPool();  // Finishes queued jobs, then joins the workers.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; the future yields its result. Jobs must not throw across the pool: an
  // exception escaping a job is stored in the future like any packaged_task.
  template <class F>
  auto submit(F&& job) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  // The process-wide pool for blocking work.
  static WorkerPool& blocking();
  static std::size_t default_threads();

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// A multi-producer queue that keeps messages in send order. `close` ends it: receivers drain
// what is left and then get nothing.
template <class T>
class Channel {
 public:
  // False when the channel is already closed; the message is dropped then.
  bool send(T message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits for the next message; none once the channel is closed and empty, or stop is requested.
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    std::condition_variable_any& cv = ready_;
    cv.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace bramble::core
