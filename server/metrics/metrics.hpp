#pragma once
// Metrics: what the server counts as it serves, and the scrape page made from it. Thread-safe:
// counters are relaxed atomics, the per-route series sit behind one short lock, and
// collectors (registered before serving starts) read their figures at each scrape.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/metrics/histogram.hpp"
#include "server/metrics/text.hpp"

namespace metrics {

// The outcome of a real sweep, as the scrape page reports the last one.
struct SweepResult {
  std::chrono::nanoseconds took{0};
  bool ok = false;
  double ended_at = 0;  // Unix time, seconds
  std::uint64_t builds_removed = 0, chunks_removed = 0, bytes_freed = 0;
};

class Metrics {
 public:
  using Collector = std::function<void(Text&)>;

  // One answered request. route is the matched route's pattern ("/chunks/{hash}"), empty when
  // none matched; method is empty when the request could not be read.
  void request(std::string_view method, std::string_view route, unsigned status, std::chrono::nanoseconds took,
               std::uint64_t received, std::uint64_t sent);

  void sweep_finished(const SweepResult& r);

  // Adds figures read at each scrape (gauges of other parts of the server). Not thread-safe:
  // call before serving starts.
  void add_collector(Collector c) { collectors_.push_back(std::move(c)); }

  // The whole scrape page.
  std::string render() const;

  std::atomic<std::uint64_t> chunks_stored{0};       // uploads that created an object
  std::atomic<std::uint64_t> chunk_bytes_stored{0};
  std::atomic<std::uint64_t> chunks_served{0};       // chunk GETs answered with the object
  std::atomic<std::uint64_t> upload_mismatches{0};   // uploads whose bytes did not match their name
  std::atomic<std::uint64_t> corrupt_reads{0};       // stored objects or manifests found corrupt when read
  std::atomic<std::uint64_t> have_asked{0};          // hashes asked about by /have
  std::atomic<std::uint64_t> have_missing{0};        // of which /have answered missing
  std::atomic<std::uint64_t> token_uses_recorded{0}; // last-use times written to the database

 private:
  struct RouteKey {
    std::string method, route;
    auto operator<=>(const RouteKey&) const = default;
  };
  struct RouteSeries {
    std::map<unsigned, std::uint64_t> statuses;
    Histogram latency;
  };
  struct ViewLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::tie(a.method, a.route) < std::tie(b.method, b.route);
    }
  };

  mutable std::mutex mu_;
  std::map<RouteKey, RouteSeries, ViewLess> routes_;
  std::atomic<std::uint64_t> received_{0}, sent_{0};
  std::optional<SweepResult> last_sweep_;  // mu_
  std::uint64_t sweeps_ok_ = 0, sweeps_failed_ = 0;  // mu_
  std::vector<Collector> collectors_;
};

}  // namespace metrics
