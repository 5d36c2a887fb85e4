#include "server/db/token_watch.hpp"

#include <sqlite3.h>

#include <atomic>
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

// Faster still: the header of SQLite's WAL index (the shared memory every connection to the
// database maps, its layout documented with the file format) changes at every commit: the
// frame count grows, the change counter moves, and a restarted log gets new salts. Reading
// it through the mapping SQLite itself made for our connection (the VFS's xShmMap) costs a
// memory read, where data_version takes and drops shared-memory locks with fcntl (7% of a
// small GET's time). Never open the -shm file ourselves: closing any descriptor of it would
// drop every fcntl lock this process holds on it.
class WalIndexWatch final : public TokenWatch {
 public:
  WalIndexWatch(std::unique_ptr<SqliteConnection> c, const volatile void* header)
      : c_(std::move(c)), header_(static_cast<const volatile unsigned char*>(header)) {}

  std::optional<std::uint64_t> current() noexcept override {
    std::atomic_thread_fence(std::memory_order_acquire);
    // FNV-1a over the header's first copy: a different header, a different count.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < kHeader; ++i) h = (h ^ header_[i]) * 0x100000001b3ull;
    return h;
  }

  std::chrono::steady_clock::duration max_age() const noexcept override { return std::chrono::minutes(1); }

 private:
  static constexpr std::size_t kHeader = 48;

  std::unique_ptr<SqliteConnection> c_;  // keeps the mapping
  const volatile unsigned char* header_;
};

// The WAL index's first region as mapped for c, once a read has opened the log; nothing when
// the database is not in WAL mode or the VFS cannot say.
const volatile void* wal_index(sqlite3* db) {
  // In any other journal mode the index would be a file nothing ever writes.
  sqlite3_stmt* mode = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK && sqlite3_step(mode) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    wal = text != nullptr && sqlite3_stricmp(text, "wal") == 0;
  }
  sqlite3_finalize(mode);
  if (!wal) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
    return nullptr;
  volatile void* region = nullptr;
  // Region 0 of 32 KiB, never extended: it exists while any connection uses the log.
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
  return region;
}

std::unique_ptr<TokenWatch> watch_sqlite_tokens(const std::filesystem::path& root) {
  auto c = open_sqlite_file(root);
  if (!c) return nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3((*c)->handle(), "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  // One read opens the log and maps its index.
  sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3* db = (*c)->handle();
  if (const volatile void* index = wal_index(db)) {
    sqlite3_finalize(st);
    return std::make_unique<WalIndexWatch>(std::move(*c), index);
  }
  return std::make_unique<SqliteTokenWatch>(std::move(*c), st);
}

}  // namespace

std::unique_ptr<TokenWatch> watch_tokens(const Location& where) {
  if (where.url) return watch_postgres_tokens(*where.url);
  return watch_sqlite_tokens(where.root);
}

}  // namespace db
