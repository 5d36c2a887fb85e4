// A request waiting for the metadata database must not hold up the other connections of the
// server: database work runs on its own workers, never on the threads that serve sockets.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

TEST(DbWait, WritersWaitingForALockDoNotStallReaders) {
  if (e2e::on_postgres()) GTEST_SKIP() << "holds SQLite's write lock";
  e2e::TempDir dir;
  const auto root = dir.path() / "store";
  const std::string token = e2e::create_token(root, "ana");
  // More waiting writers than the machine has event loops, and database connections to spare
  // for the reads: on a machine of many cores the default pool would be all writers.
  const unsigned writers = 2 * std::max(2u, std::thread::hardware_concurrency());
  e2e::write_file(dir.path() / "server.toml", "[database]\npool = " + std::to_string(writers + 4) + "\n");
  e2e::ServerProcess server(root, {"--no-gc", "--config", (dir.path() / "server.toml").string()});

  // Another process holds the write lock (as a long `gc` or `token` command would).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root / "meta.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::atomic<unsigned> writes_done{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < writers; ++i)
    threads.emplace_back([&] {
      (void)server.authed(token, "PUT", "/streams/live",
                          R"({"game":"g","platform":"win","build_id":"00000000000000000000000000000000"})",
                          {{"Content-Type", "application/json"}});
      ++writes_done;
    });
  // Let the writes reach the lock; they wait on it for up to the busy timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Reads go on meanwhile: they answer while every write is still waiting.
  for (int i = 0; i < 4; ++i) {
    auto listed = server.authed(token, "GET", "/streams");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    EXPECT_EQ(listed.body, "[]");
  }
  EXPECT_EQ(writes_done.load(), 0u) << "a read waited for the writers";

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (auto& t : threads) t.join();
  EXPECT_EQ(writes_done.load(), writers);
}

}  // namespace
