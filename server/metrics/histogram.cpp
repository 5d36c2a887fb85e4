/*
 * Sorts durations into the bucket counters declared with Histogram and reads them back as
 * cumulative Prometheus counts. observe writes and snapshot reads, both without a lock.
 */
#include "server/metrics/histogram.hpp"

#include <algorithm>

namespace metrics {

void Histogram::observe(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero.
  const auto ns = std::max<std::int64_t>(d.count(), 0);
  const double secs = static_cast<double>(ns) / 1e9;
  // lower_bound picks the first bound not below secs, so exactly 0.001 s counts under 0.001, and 7
  // s yields index 14, the overflow bucket.
  const auto at = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), secs) - kDurationBounds.begin();
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.count = running + buckets_.back().load(std::memory_order_relaxed);
  s.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace metrics
