#pragma once
// Histogram: durations counted in fixed buckets, as the Prometheus text format reports them.
// Thread-safe without a lock: an observation is three relaxed atomic adds, cheap enough for
// every request and every database job.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace metrics {

// Upper bounds of the buckets, in seconds: from a cached small GET to a slow sweep step.
inline constexpr std::array<double, 14> kDurationBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                        0.025,  0.05,    0.1,    0.25,  0.5,    1,    5};

class Histogram {
 public:
  void observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::array<std::uint64_t, kDurationBounds.size()> cumulative{};  // observations <= each bound
    std::uint64_t count = 0;                                          // all of them (+Inf)
    double sum = 0;                                                   // seconds
  };
  // Counts read one bucket at a time: a scrape racing observations may miss the newest, but
  // its buckets always add up (count is their sum, never less than a bound's count).
  Snapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> buckets_{};  // last: over every bound
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace metrics
