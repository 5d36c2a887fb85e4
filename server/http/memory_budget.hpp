#pragma once
// MemoryBudget: the server-wide budget of request bytes held in memory. A request takes a
// lease for its body before reading it; one that does not fit waits (first come, first
// served) until leases come back. Thread-safe: connections on every event loop share one.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace server::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held by one request; given back when the lease dies.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { reset(); }
    // Gives the bytes back now.
    void reset();
    // Takes over the bytes of another lease of the same budget.
    void merge(Lease&& other);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  enum class Outcome { granted, too_large, timed_out };

  // Waits until bytes fit, at most timeout. Fails at once with too_large when bytes exceed
  // the whole budget (no amount of waiting would help).
  boost::asio::awaitable<Outcome> acquire(std::uint64_t bytes, std::chrono::steady_clock::duration timeout,
                                          Lease& into);

  std::uint64_t capacity() const { return capacity_; }
  // Bytes currently leased.
  std::uint64_t held() const;

 private:
  struct Waiter;
  void release(std::uint64_t bytes);
  // Grants queued waiters in order while they fit; mu_ held.
  void grant_waiting();

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

// Returns a quarter of the machine's physical memory (the default budget).
std::uint64_t default_memory_budget();

}  // namespace server::http
