/*
 * Gathers the chunks this process stored in pending_ under mu_. The constructor's thread flushes
 * them about once a second. The destructor sets stopping_ and wakes that thread for one last flush
 * before joining it.
 */
#include "server/store_tally.hpp"

#include <chrono>

namespace server {

// thread_ is declared last, so every member that run() touches is built before the thread starts.
StoreTally::StoreTally(db::Pool& db) : db_(db), thread_([this] { run(); }) {}

StoreTally::~StoreTally() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StoreTally::stored(std::uint64_t bytes) noexcept {
  std::lock_guard lock(mu_);
  pending_.chunks += 1;
  pending_.bytes += static_cast<std::int64_t>(bytes);
}

void StoreTally::flush(db::Connection& c) {
  db::StoreCount taken;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    taken = std::exchange(pending_, {});
  }
  // A failed write is added back and merged with whatever arrived meanwhile.
  if (db::add_to_store_count(c, taken)) return;
  std::lock_guard lock(mu_);
  pending_.chunks += taken.chunks;
  pending_.bytes += taken.bytes;
}

void StoreTally::run() {
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      last = stopping_;
      if (pending_.empty()) {
        if (last) return;
        continue;
      }
    }
    db_.with([this](db::Connection& c) { flush(c); });
    if (last) return;
  }
}

}  // namespace server
