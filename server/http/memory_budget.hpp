#pragma once
// MemoryBudget: a budget of request bytes held in memory. A request's lease grows as its body
// arrives, never ahead of it by more than one read. A lease that holds nothing waits its turn
// (first come, first served) with nothing held; a lease that already holds bytes belongs to a
// body in progress, which is served before newcomers, and the oldest of those is granted at
// once even past the capacity. So bodies in progress never wait on each other in a circle:
// the budget is exceeded by at most what the oldest body in progress still takes.
// Thread-safe: connections on every event loop share one.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

namespace server::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held by one request; given back when the lease dies. A lease belongs to one budget
  // from its first grant on.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_), seq_(o.seq_) {
      o.bytes_ = 0;
      o.seq_ = 0;
    }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { reset(); }
    // Gives the bytes back now.
    void reset();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t seq_ = 0;  // the order of its first grant; 0 while it holds nothing
  };

  enum class Outcome { granted, too_large, timed_out };

  // Adds bytes to into, waiting at most timeout for room (see above for who goes first).
  // Fails at once with too_large when bytes exceed the whole budget.
  boost::asio::awaitable<Outcome> acquire(std::uint64_t bytes, std::chrono::steady_clock::duration timeout,
                                          Lease& into);

  std::uint64_t capacity() const { return capacity_; }
  // Bytes currently leased (may pass the capacity by the oldest body's share).
  std::uint64_t held() const;

 private:
  struct Waiter;
  // Returns the bytes and, when the lease is given up, its place among the holders.
  void release(std::uint64_t bytes, std::uint64_t seq);
  std::uint64_t room() const { return held_ < capacity_ ? capacity_ - held_ : 0; }
  // Takes bytes for a lease; a newcomer gets its place among the holders. mu_ held.
  void grant(std::uint64_t bytes, std::uint64_t& seq);
  // Grants waiting holders, then queued newcomers in order, while they fit; mu_ held.
  void grant_waiting();

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t held_ = 0;
  std::uint64_t next_seq_ = 0;
  std::set<std::uint64_t> holders_;                          // leases holding bytes, oldest first
  std::map<std::uint64_t, std::shared_ptr<Waiter>> growing_;  // holders waiting for more
  std::deque<std::shared_ptr<Waiter>> waiting_;              // newcomers waiting
};

// Returns a quarter of the machine's physical memory (the default budget).
std::uint64_t default_memory_budget();

}  // namespace server::http
