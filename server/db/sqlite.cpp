#include "server/db/sqlite.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <sqlite3.h>

#include "core/error.hpp"

namespace db {

namespace {

Fault fault_of(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return Fault::unique;
    default:
      break;
  }
  switch (extended & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Fault::busy;
    case SQLITE_CANTOPEN:
      return Fault::unavailable;
    default:
      return Fault::other;
  }
}

Error too_big() {
  return Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG, Fault::other};
}

}  // namespace

Error last_error(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc & 0xff, sqlite3_errstr(rc), rc, fault_of(rc)};
  const int extended = sqlite3_extended_errcode(db);
  return Error{rc & 0xff, sqlite3_errmsg(db), extended, fault_of(extended)};
}

// ---- SqliteCursor ----

SqliteCursor::~SqliteCursor() { sqlite3_finalize(stmt_); }

void SqliteCursor::release() noexcept {
  if (!cached_) {
    delete this;
    return;
  }
  // Back to the cache, clean for the next user.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
  in_use_ = false;
}

void SqliteCursor::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = last_error(sqlite3_db_handle(stmt_), rc);
}

void SqliteCursor::bind_text(int i, std::string_view v) {
  // A null data pointer would bind NULL, not empty text.
  const char* p = v.data() != nullptr ? v.data() : "";
  note_bind(sqlite3_bind_text64(stmt_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void SqliteCursor::bind_blob(int i, std::span<const std::uint8_t> v) {
  if (v.empty()) {
    note_bind(sqlite3_bind_zeroblob(stmt_, i, 0));
  } else {
    note_bind(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }
}

void SqliteCursor::bind_int64(int i, std::int64_t v) { note_bind(sqlite3_bind_int64(stmt_, i, v)); }

void SqliteCursor::bind_null(int i) { note_bind(sqlite3_bind_null(stmt_, i)); }

Result<bool> SqliteCursor::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(sqlite3_db_handle(stmt_), rc));
}

bool SqliteCursor::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t SqliteCursor::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

bool SqliteCursor::column_bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

std::string SqliteCursor::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // The length must be read after the text pointer: reading it may convert the value.
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::span<const std::uint8_t> SqliteCursor::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (p == nullptr) return {};
  return {p, n};
}

// ---- SqliteConnection ----

SqliteConnection::~SqliteConnection() {
  if (sweep_lock_ >= 0) ::close(sweep_lock_);
  cache_.clear();
  // close_v2 defers the close if a statement is still out, instead of leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<bool> SqliteConnection::try_lock_sweep() {
  if (sweep_lock_ >= 0) return true;
  // A lock on a file beside the database, not in it: a sweep runs for minutes and must not
  // hold a write lock that long. flock goes with the descriptor, so a sweeper that dies frees it.
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || file[0] == '\0') return true;  // an in-memory database has no one to share it
  const std::string path = std::string(file) + "-sweep.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(usage_error("opening " + path + ": " + core::system_error_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return std::unexpected(usage_error("locking " + path + ": " + core::system_error_text(e)));
  }
  sweep_lock_ = fd;
  return true;
}

Result<Statement> SqliteConnection::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected(too_big());
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->in_use_) {
    it->second->in_use_ = true;
    return Statement(it->second.get());
  }

  // Cached statements are kept for the connection's life; tell SQLite so.
  unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db_, rc));
  }
  if (stmt == nullptr) {
    // Only whitespace or comments: nothing to run, which is a caller's mistake.
    return std::unexpected(Error{SQLITE_MISUSE, "empty statement", SQLITE_MISUSE, Fault::other});
  }
  if (it != cache_.end()) {
    // The cached one is busy (nested use of the same SQL): this one is owned, not cached.
    return Statement(new SqliteCursor(stmt, false));
  }
  auto [slot, inserted] = cache_.emplace(std::string(sql), std::make_unique<SqliteCursor>(stmt, true));
  slot->second->in_use_ = true;
  return Statement(slot->second.get());
}

Result<void> SqliteConnection::probe(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected(too_big());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

Result<void> SqliteConnection::exec(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected(too_big());
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(last_error(db_, rc));
    }
    if (stmt == nullptr) {
      // Whitespace, a comment or an empty statement: nothing to run.
      if (tail == nullptr || tail <= p) break;
      p = tail;
      continue;
    }
    p = tail;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = last_error(db_, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

std::int64_t SqliteConnection::changes() const noexcept { return sqlite3_changes64(db_); }

// IMMEDIATE: take the write lock before anything is read. A deferred transaction that reads
// first cannot wait for a writer in another process (gc, token): once that writer commits,
// its read snapshot is stale and SQLite fails the write at once.
Result<void> SqliteConnection::begin() { return exec("BEGIN IMMEDIATE"); }

Result<void> SqliteConnection::commit() { return exec("COMMIT"); }

void SqliteConnection::rollback() noexcept {
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
}

Result<void> SqliteConnection::lock_meta(MetaLock) { return {}; }

}  // namespace db
