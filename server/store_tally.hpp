#pragma once
// Chunks this process stored that the database's store count does not include yet. A thread
// of its own adds them about once a second, and a last time on destruction; the dashboard
// adds them at once before it reads the count. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "server/db/pool.hpp"
#include "server/db/store_count.hpp"

namespace server {

class StoreTally {
 public:
  explicit StoreTally(db::Pool& db);
  ~StoreTally();
  StoreTally(const StoreTally&) = delete;
  StoreTally& operator=(const StoreTally&) = delete;

  // One new chunk object of this many bytes.
  void stored(std::uint64_t bytes) noexcept;
  // Adds what is pending to the count on c (a worker's connection); on a database error it
  // stays pending for the next try.
  void flush(db::Connection& c);

 private:
  void run();

  db::Pool& db_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  db::StoreCount pending_;
  std::thread thread_;
};

}  // namespace server
