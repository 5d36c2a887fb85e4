#pragma once
// Pool: the server's metadata connections, each owned by a worker thread of its own, so no
// event-loop thread ever waits on the database (a lock held by another process, a slow
// network round trip). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/db/connection.hpp"
#include "server/db/open.hpp"
#include "server/metrics/histogram.hpp"

namespace db {

class Pool {
 public:
  using Job = std::move_only_function<void(Connection&)>;

  // Opens `size` connections (at least one) to where; fails if any of them fails.
  static Result<std::unique_ptr<Pool>> open(const Location& where, std::size_t size);
  // Serves jobs with the given connections to where, one worker thread each.
  Pool(std::vector<std::unique_ptr<Connection>> connections, Location where);
  // Runs the jobs already queued, then stops the workers.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job to run on the next free worker with that worker's connection; returns at once.
  void submit(Job job);

  // Runs f(connection) on a worker and waits for what it returns; an exception from f is
  // rethrown here. Never call it from a job: the caller would wait for a worker it occupies.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::packaged_task<R(Connection&)> task(std::forward<F>(f));
    auto result = task.get_future();
    submit([&task](Connection& c) { task(c); });
    return result.get();
  }

  std::size_t size() const noexcept { return workers_.size(); }
  // How long jobs waited for a free connection, and how long they then held it.
  const metrics::Histogram& wait_times() const noexcept { return waits_; }
  const metrics::Histogram& run_times() const noexcept { return runs_; }
  const Location& location() const noexcept { return where_; }

 private:
  void serve(Connection& c);

  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point queued_at;
  };

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Queued> queue_;
  metrics::Histogram waits_, runs_;
  bool stopping_ = false;
  Location where_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace db
