#pragma once
// ByteBudget: a server-wide bound on bytes held in memory by one kind of work (downloads from
// an object store, which are verified whole before they are sent). A caller that does not fit
// waits, first come first served, up to a timeout. Thread-safe; blocks, so never on an event
// loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace server {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes held; given back when it dies.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Lease() { reset(); }
    void reset() {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_);
    }
    std::uint64_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* b, std::uint64_t bytes) : budget_(b), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A lease of bytes, or an empty one when bytes exceed the whole budget or did not fit
  // within timeout.
  Lease acquire(std::uint64_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (bytes > capacity_) return {};
    const std::uint64_t ticket = next_ticket_++;
    const bool fits = freed_.wait_for(lock, timeout, [&] { return serving_ == ticket && held_ + bytes <= capacity_; });
    if (!fits) {
      // Gives up its turn; the next in line must not wait for it.
      skipped(ticket);
      return {};
    }
    held_ += bytes;
    ++serving_;
    advance();
    freed_.notify_all();
    return Lease(this, bytes);
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void release(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    freed_.notify_all();
  }
  // mu_ held: a ticket that gave up is passed over when its turn comes.
  void skipped(std::uint64_t ticket) {
    if (ticket == serving_) {
      ++serving_;
      advance();
    } else {
      gave_up_.push_back(ticket);
    }
    freed_.notify_all();
  }
  void advance() {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t i = 0; i < gave_up_.size(); ++i) {
        if (gave_up_[i] != serving_) continue;
        gave_up_[i] = gave_up_.back();
        gave_up_.pop_back();
        ++serving_;
        moved = true;
        break;
      }
    }
  }

  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::vector<std::uint64_t> gave_up_;
};

}  // namespace server
