#include "server/db/pool.hpp"

#include <algorithm>

namespace db {

Result<std::unique_ptr<Pool>> Pool::open(const Location& where, std::size_t size) {
  std::vector<std::unique_ptr<Connection>> connections;
  // One at a time: the first creates or upgrades the schema, the rest find it done.
  for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i) {
    auto c = db::open(where);
    if (!c) return std::unexpected(std::move(c.error()));
    connections.push_back(std::move(*c));
  }
  return std::make_unique<Pool>(std::move(connections), where);
}

Pool::Pool(std::vector<std::unique_ptr<Connection>> connections, Location where)
    : where_(std::move(where)), connections_(std::move(connections)) {
  workers_.reserve(connections_.size());
  for (auto& c : connections_) workers_.emplace_back([this, &conn = *c] { serve(conn); });
}

Pool::~Pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void Pool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Queued{std::move(job), std::chrono::steady_clock::now()});
  }
  ready_.notify_one();
}

void Pool::serve(Connection& c) {
  for (;;) {
    Queued next;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto started = std::chrono::steady_clock::now();
    waits_.observe(started - next.queued_at);
    try {
      next.job(c);
    } catch (...) {
      // A fire-and-forget job has no one to tell; with() carries its exceptions itself.
    }
    runs_.observe(std::chrono::steady_clock::now() - started);
    // A job that failed inside a transaction must not leave it open for the next one.
    c.rollback();
  }
}

}  // namespace db
