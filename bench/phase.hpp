#pragma once
// The figures of one timed phase of a load client, and the two lines each phase prints: a
// human one and "result {json}", which bench/compare reads.

#include <boost/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User + system CPU seconds of this process so far, all threads.
inline double process_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(r.ru_utime) + secs(r.ru_stime);
}

struct Phase {
  std::string name;
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::vector<double> lat_ms;
  std::string error;  // empty when every item succeeded
  double cpu_seconds = -1;  // this process's CPU over the phase, when measured
};

// Runs item(state, i) for i in [0, count) on up to `threads` threads, each with a state of its
// own made by make_state() on that thread (a connection, say); each call is one timed request
// and returns the bytes moved or why it failed. Stops at the first failure or at the deadline.
template <class MakeState, class Item>
Phase run_parallel(std::string name, int threads, std::size_t count, Clock::time_point deadline,
                   const MakeState& make_state, const Item& item) {
  Phase ph;
  ph.name = std::move(name);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::thread> pool;
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  const auto n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  for (int w = 0; w < n; ++w)
    pool.emplace_back([&] {
      auto state = make_state();
      std::vector<double> lat;
      std::uint64_t bytes = 0, requests = 0;
      std::string error;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t i = next.fetch_add(1);
        if (i >= count) break;
        if (Clock::now() > deadline) {
          error = "time limit reached";
          break;
        }
        const auto s = Clock::now();
        auto r = item(state, i);
        lat.push_back(seconds_since(s) * 1e3);
        if (!r) {
          error = r.error();
          break;
        }
        bytes += *r;
        ++requests;
      }
      std::lock_guard lock(mu);
      if (!error.empty()) {
        stop = true;
        if (ph.error.empty()) ph.error = error;
      }
      ph.bytes += bytes;
      ph.requests += requests;
      ph.lat_ms.insert(ph.lat_ms.end(), lat.begin(), lat.end());
    });
  for (auto& t : pool) t.join();
  ph.seconds = seconds_since(t0);
  ph.cpu_seconds = process_cpu_seconds() - cpu0;
  return ph;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

inline void report(const Phase& ph, boost::json::object extra = {}) {
  double mbs = ph.seconds > 0 ? static_cast<double>(ph.bytes) / 1e6 / ph.seconds : 0;
  double rps = ph.seconds > 0 ? static_cast<double>(ph.requests) / ph.seconds : 0;
  double p50 = percentile(ph.lat_ms, 0.5), p99 = percentile(ph.lat_ms, 0.99);
  std::printf("%-9s %8llu req %12llu B %9.3f s %10.1f MB/s %10.1f req/s  p50 %8.3f ms  p99 %8.3f ms%s%s\n",
              ph.name.c_str(), static_cast<unsigned long long>(ph.requests),
              static_cast<unsigned long long>(ph.bytes), ph.seconds, mbs, rps, p50, p99,
              ph.error.empty() ? "" : "  FAILED: ", ph.error.c_str());
  boost::json::object o{{"phase", ph.name},  {"requests", ph.requests}, {"bytes", ph.bytes},
                        {"seconds", ph.seconds}, {"mb_s", mbs},       {"req_s", rps},
                        {"p50_ms", p50},     {"p99_ms", p99},         {"ok", ph.error.empty()}};
  if (ph.cpu_seconds >= 0) o["cpu_s"] = ph.cpu_seconds;
  for (auto& kv : extra) o[kv.key()] = kv.value();
  std::printf("result %s\n", boost::json::serialize(o).c_str());
  std::fflush(stdout);
}

}  // namespace bench
