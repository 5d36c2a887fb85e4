#include "server/db/token_watch.hpp"

#include <sqlite3.h>

#include <mutex>

#include "server/db/postgres_watch.hpp"
#include "server/db/schema.hpp"

namespace db {

namespace {

// SQLite counts commits made by every other connection to the file, in any process, in
// PRAGMA data_version; this connection never writes, so every commit counts. Reading it opens
// a WAL read transaction, which only touches the shared-memory index: no disk, no waiting
// (busy timeout 0: a rare lock conflict is "cannot tell now").
class SqliteTokenWatch final : public TokenWatch {
 public:
  explicit SqliteTokenWatch(std::unique_ptr<SqliteConnection> c, sqlite3_stmt* st) : c_(std::move(c)), st_(st) {}
  ~SqliteTokenWatch() override { sqlite3_finalize(st_); }

  std::optional<std::uint64_t> current() noexcept override {
    std::lock_guard lock(mu_);
    std::optional<std::uint64_t> out;
    if (sqlite3_step(st_) == SQLITE_ROW) out = static_cast<std::uint64_t>(sqlite3_column_int64(st_, 0));
    // Ends the read transaction, which would otherwise hold back checkpoints.
    sqlite3_reset(st_);
    return out;
  }

  std::chrono::steady_clock::duration max_age() const noexcept override {
    // The count is exact; the bound only keeps entries from living forever.
    return std::chrono::minutes(1);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SqliteConnection> c_;
  sqlite3_stmt* st_;
};

std::unique_ptr<TokenWatch> watch_sqlite_tokens(const std::filesystem::path& root) {
  auto c = open_sqlite_file(root);
  if (!c) return nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3((*c)->handle(), "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return std::make_unique<SqliteTokenWatch>(std::move(*c), st);
}

}  // namespace

std::unique_ptr<TokenWatch> watch_tokens(const Location& where) {
  if (where.url) return watch_postgres_tokens(*where.url);
  return watch_sqlite_tokens(where.root);
}

}  // namespace db
