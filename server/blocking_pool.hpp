#pragma once
// BlockingPool: threads for file, process and network work that must not run on the
// runtime's threads. Thread-safe. Grows on demand up to a cap; a thread idle for a while
// exits, so a burst of uploads does not leave hundreds of threads behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>  // std::move_only_function
#include <mutex>

namespace server {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for queued work to finish and every thread to exit.
  ~BlockingPool();

  // A job is called once: with false on a pool thread, or with true when it was refused.
  using Job = std::move_only_function<void(bool refused)>;

  // Queues job for a pool thread, starting one when none is idle and the cap allows it. When
  // a thread is needed and cannot be created, calls job(true) at once on the calling thread
  // instead, so the job can report the failure without doing its work.
  void submit(Job job);

  // Number of live threads (for tests, benchmarks and metrics).
  std::size_t threads() const;
  // Threads running a job now, and jobs waiting for one.
  std::size_t busy() const;
  std::size_t queued() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable all_exited_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace server
