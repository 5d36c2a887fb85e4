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
  Waiter(asio::any_io_executor ex, std::uint64_t bytes, std::uint64_t seq) : timer(ex), bytes(bytes), seq(seq) {}
  asio::steady_timer timer;
  std::uint64_t bytes;
  std::uint64_t seq;     // the lease's place among the holders; 0 for a newcomer until granted
  bool granted = false;  // under mu_
};

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    seq_ = o.seq_;
    o.bytes_ = 0;
    o.seq_ = 0;
  }
  return *this;
}

void MemoryBudget::Lease::reset() {
  if (budget_ != nullptr && (bytes_ != 0 || seq_ != 0)) budget_->release(bytes_, seq_);
  bytes_ = 0;
  seq_ = 0;
}

void MemoryBudget::grant(std::uint64_t bytes, std::uint64_t& seq) {
  held_ += bytes;
  if (seq == 0) {
    seq = ++next_seq_;
    holders_.insert(seq);
  }
}

asio::awaitable<MemoryBudget::Outcome> MemoryBudget::acquire(std::uint64_t bytes,
                                                             std::chrono::steady_clock::duration timeout,
                                                             Lease& into) {
  if (bytes > capacity_) co_return Outcome::too_large;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    into.budget_ = this;
    const bool holder = into.seq_ != 0;
    // Nobody may overtake a request already waiting, or a large one would starve; a body in
    // progress goes before newcomers, and the oldest one never waits.
    const bool fits = holder ? room() >= bytes || *holders_.begin() == into.seq_
                             : waiting_.empty() && growing_.empty() && room() >= bytes;
    if (fits) {
      grant(bytes, into.seq_);
      into.bytes_ += bytes;
      co_return Outcome::granted;
    }
    w = std::make_shared<Waiter>(ex, bytes, into.seq_);
    w->timer.expires_after(timeout);
    if (holder)
      growing_.emplace(into.seq_, w);
    else
      waiting_.push_back(w);
  }
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mu_);
  if (w->granted) {
    into.seq_ = w->seq;
    into.bytes_ += bytes;
    co_return Outcome::granted;
  }
  if (w->seq != 0)
    growing_.erase(w->seq);
  else
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), w));
  // The head of the queue gave up: those behind it may fit now.
  grant_waiting();
  co_return Outcome::timed_out;
}

std::uint64_t MemoryBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void MemoryBudget::release(std::uint64_t bytes, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  if (seq != 0) holders_.erase(seq);
  grant_waiting();
}

void MemoryBudget::grant_waiting() {
  auto wake = [](const std::shared_ptr<Waiter>& w) {
    w->granted = true;
    // The timer belongs to the waiter's loop; the shared pointer keeps it alive until then.
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  };
  // Holders first, oldest first; the oldest holder of all is granted whatever it asks.
  for (auto it = growing_.begin(); it != growing_.end();) {
    auto& w = it->second;
    if (room() >= w->bytes || *holders_.begin() == w->seq) {
      grant(w->bytes, w->seq);
      wake(w);
      it = growing_.erase(it);
    } else {
      ++it;
    }
  }
  if (!growing_.empty()) return;
  while (!waiting_.empty() && room() >= waiting_.front()->bytes) {
    auto w = std::move(waiting_.front());
    waiting_.pop_front();
    grant(w->bytes, w->seq);
    wake(w);
  }
}

std::uint64_t default_memory_budget() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4;
}

}  // namespace server::http
