#include "server/blocking_pool.hpp"

#include <thread>

namespace server {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  all_exited_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Idle threads outnumbering queued jobs will pick this one up; otherwise grow.
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_exit_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // drop captured state outside the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_exited_.notify_all();
}

}  // namespace server
