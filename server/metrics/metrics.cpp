/*
 * Gathers server counters and renders them as one Prometheus text page. request and sweep_finished
 * feed the per-route series and the last-sweep record under mu_, while the byte totals and public
 * counters are relaxed atomics touched without it. render writes the locked families inside one
 * lock scope, then the atomic counters, then whatever each registered collector appends.
 */
#include "server/metrics/metrics.hpp"

#include <tuple>

namespace metrics {

namespace {

// A borrowed key, so routes_ can be searched without building strings; ViewLess compares it with
// RouteKey by method, then route.
struct RouteView {
  std::string_view method, route;
};

}  // namespace

void Metrics::request(std::string_view method, std::string_view route, unsigned status,
                      std::chrono::nanoseconds took, std::uint64_t received, std::uint64_t sent) {
  // Byte totals are added before taking the lock and never wait on route bookkeeping.
  received_.fetch_add(received, std::memory_order_relaxed);
  sent_.fetch_add(sent, std::memory_order_relaxed);
  // Raw paths would make a series per chunk: requests that matched no route share one.
  const RouteView key{method.empty() ? std::string_view("other") : method,
                      route.empty() ? std::string_view("unmatched") : route};
  std::lock_guard lock(mu_);
  // Strings are allocated only for a route seen for the first time; try_emplace default-constructs
  // its series.
  auto it = routes_.find(key);
  if (it == routes_.end())
    it = routes_.try_emplace(RouteKey{std::string(key.method), std::string(key.route)}).first;
  // statuses is a std::map, so a new status code starts at zero and render lists codes in
  // ascending order.
  ++it->second.statuses[status];
  it->second.latency.observe(took);
}

void Metrics::sweep_finished(const SweepResult& r) {
  std::lock_guard lock(mu_);
  last_sweep_ = r;
  // The result picks which counter grows; last_sweep_ keeps only the newest sweep, replacing any
  // earlier one.
  ++(r.ok ? sweeps_ok_ : sweeps_failed_);
}

std::string Metrics::render() const {
  Text t;
  {
    std::lock_guard lock(mu_);
    t.family("zelvo_http_requests_total", "counter", "Requests answered, by method, route and status.");
    for (const auto& [k, s] : routes_)
      for (const auto& [status, n] : s.statuses) {
        const std::string code = std::to_string(status);
        t.sample("zelvo_http_requests_total", {{"method", k.method}, {"route", k.route}, {"code", code}}, n);
      }
    t.family("zelvo_http_request_duration_seconds", "histogram",
             "Time from a request's head to the end of its reply, by method and route.");
    for (const auto& [k, s] : routes_)
      t.histogram("zelvo_http_request_duration_seconds", {{"method", k.method}, {"route", k.route}},
                  s.latency.snapshot());

    t.family("zelvo_gc_runs_total", "counter", "Real sweeps finished, by result.");
    t.sample("zelvo_gc_runs_total", {{"result", "ok"}}, sweeps_ok_);
    t.sample("zelvo_gc_runs_total", {{"result", "failed"}}, sweeps_failed_);
    // Before the first sweep finishes, the last-sweep gauges are left out rather than written as
    // zeros.
    if (last_sweep_) {
      const auto& g = *last_sweep_;
      t.gauge("zelvo_gc_last_duration_seconds", "Duration of the last real sweep.",
              std::chrono::duration<double>(g.took).count());
      t.gauge("zelvo_gc_last_success", "1 if the last real sweep succeeded, 0 if it failed.", g.ok ? 1 : 0);
      t.gauge("zelvo_gc_last_end_time_seconds", "When the last real sweep ended, as Unix time.", g.ended_at);
      t.gauge("zelvo_gc_last_removed_builds", "Builds the last real sweep removed.",
              static_cast<double>(g.builds_removed));
      t.gauge("zelvo_gc_last_removed_chunks", "Chunk objects the last real sweep removed.",
              static_cast<double>(g.chunks_removed));
      t.gauge("zelvo_gc_last_freed_bytes", "Bytes the last real sweep freed.", static_cast<double>(g.bytes_freed));
    }
  }
  auto load = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  t.counter("zelvo_http_received_bytes_total", "Bytes of request heads and bodies received.", load(received_));
  t.counter("zelvo_http_sent_bytes_total", "Bytes of reply heads and bodies sent.", load(sent_));
  t.counter("zelvo_chunks_stored_total", "Chunk uploads that stored a new object.", load(chunks_stored));
  t.counter("zelvo_chunk_bytes_stored_total", "Bytes of the chunk objects stored by uploads.",
            load(chunk_bytes_stored));
  t.counter("zelvo_chunks_served_total", "Chunk downloads answered with the object.", load(chunks_served));
  t.family("zelvo_verification_failures_total", "counter",
           "Bytes that did not hash to their name: in an upload, or in the store when read.");
  t.sample("zelvo_verification_failures_total", {{"source", "upload"}}, load(upload_mismatches));
  t.sample("zelvo_verification_failures_total", {{"source", "store"}}, load(corrupt_reads));
  t.counter("zelvo_have_hashes_total", "Chunk hashes asked about by /have.", load(have_asked));
  t.counter("zelvo_have_missing_total", "Chunk hashes /have answered as missing.", load(have_missing));
  t.counter("zelvo_token_uses_recorded_total", "Token last-use times written (at most one a minute per token).",
            load(token_uses_recorded));
  // Collectors run after the lock is released, so a slow collector does not hold up request().
  for (const auto& c : collectors_) c(t);
  return t.take();
}

}  // namespace metrics
