#include "server/blocking_pool.hpp"

#include <system_error>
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

void BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    // Idle threads outnumbering queued jobs will pick this one up; otherwise grow.
    if (idle_ > jobs_.size() || threads_ >= max_threads_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
    try {
      // The new thread waits for the lock held here, so counting it afterwards is safe; a
      // thread that never started must never be counted, or the destructor waits for ever.
      std::thread([this] { worker(); }).detach();
      ++threads_;
      jobs_.push_back(std::move(job));
      return;
    } catch (const std::system_error&) {
      // EAGAIN under a thread or memory limit: fall through and let the job answer for itself.
    }
  }
  job(true);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mu_);
  return threads_ - idle_;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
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
    job(false);
    job = nullptr;  // drop captured state outside the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_exited_.notify_all();
}

}  // namespace server
