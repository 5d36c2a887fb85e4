#include "server/http/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

namespace asio = boost::asio;

// A queued request: its timer is cancelled (on its own loop) when the bytes are granted.
struct MemoryBudget::Waiter {
  Waiter(asio::any_io_executor ex, std::uint64_t bytes) : timer(ex), bytes(bytes) {}
  asio::steady_timer timer;
  std::uint64_t bytes;
  bool granted = false;  // under mu_
};

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

void MemoryBudget::Lease::reset() {
  if (bytes_ != 0 && budget_ != nullptr) budget_->release(bytes_);
  bytes_ = 0;
}

void MemoryBudget::Lease::merge(Lease&& other) {
  if (budget_ == nullptr) budget_ = other.budget_;
  bytes_ += other.bytes_;
  other.bytes_ = 0;
}

asio::awaitable<MemoryBudget::Outcome> MemoryBudget::acquire(std::uint64_t bytes,
                                                             std::chrono::steady_clock::duration timeout,
                                                             Lease& into) {
  if (bytes > capacity_) co_return Outcome::too_large;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    // Nobody may overtake a request already waiting, or a large one would starve.
    if (waiting_.empty() && capacity_ - held_ >= bytes) {
      held_ += bytes;
      into.merge(Lease(this, bytes));
      co_return Outcome::granted;
    }
    w = std::make_shared<Waiter>(ex, bytes);
    w->timer.expires_after(timeout);
    waiting_.push_back(w);
  }
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  if (w->granted) {
    into.merge(Lease(this, bytes));
    co_return Outcome::granted;
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), w));
  // The head of the queue gave up: those behind it may fit now.
  grant_waiting();
  co_return Outcome::timed_out;
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void MemoryBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  grant_waiting();
}

void MemoryBudget::grant_waiting() {
  while (!waiting_.empty() && capacity_ - held_ >= waiting_.front()->bytes) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    held_ += w->bytes;
    w->granted = true;
    // The timer belongs to the waiter's loop; the shared pointer keeps it alive until then.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

std::uint64_t default_memory_budget() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4;
}

}  // namespace server::http
