#pragma once
// Work over many objects on a few threads, for the offline commands.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace server {

// Runs work(i) for every i in [0, n) on up to `threads` threads (the caller's among them);
// after the first error no new item starts, and that error is returned.
inline core::Result<void> in_parallel(std::size_t n, unsigned threads,
                                      const std::function<core::Result<void>(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<core::Error> failed;
  auto run = [&] {
    for (std::size_t i; !stop.load() && (i = next++) < n;) {
      if (auto done = work(i); !done) {
        std::lock_guard lock(mu);
        if (!failed) failed = std::move(done.error());
        stop = true;
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < std::min<std::size_t>(threads, n); ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace server
