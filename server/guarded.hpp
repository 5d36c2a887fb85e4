#pragma once
// Guarded<T>: a value reachable only under its own mutex. Thread-safe. The lock is held
// for exactly one call of the function given to with(), so it can never be held across a
// co_await by accident.

#include <mutex>
#include <utility>

namespace server {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace server
