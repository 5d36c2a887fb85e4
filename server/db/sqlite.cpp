#include "server/db/sqlite.hpp"

#include <climits>
#include <utility>

#include <sqlite3.h>

namespace db {

Error last_error(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc & 0xff, sqlite3_errstr(rc), rc};
  return Error{rc & 0xff, sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
}

namespace {

Error too_big() { return Error{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG}; }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache, clean for the next user.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = last_error(sqlite3_db_handle(stmt_), rc);
}

Statement& Statement::bind_text(int i, std::string_view v) {
  // A null data pointer would bind NULL, not empty text.
  const char* p = v.data() != nullptr ? v.data() : "";
  note_bind(sqlite3_bind_text64(stmt_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int i, std::span<const std::uint8_t> v) {
  if (v.empty()) {
    note_bind(sqlite3_bind_zeroblob(stmt_, i, 0));
  } else {
    note_bind(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::bind_int64(int i, std::int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Statement& Statement::bind_bool(int i, bool v) { return bind_int64(i, v ? 1 : 0); }

Statement& Statement::bind_null(int i) {
  note_bind(sqlite3_bind_null(stmt_, i));
  return *this;
}

Statement& Statement::bind_opt_text(int i, std::optional<std::string_view> v) {
  return v ? bind_text(i, *v) : bind_null(i);
}

Statement& Statement::bind_opt_int64(int i, std::optional<std::int64_t> v) {
  return v ? bind_int64(i, *v) : bind_null(i);
}

Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Statement::column_bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }

std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // The length must be read after the text pointer: reading it may convert the value.
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::span<const std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (p == nullptr) return {};
  return {p, n};
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  cache_.clear();
  // close_v2 defers the close if a statement is still out, instead of leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected(too_big());
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second.in_use);
  }

  // Cached statements are kept for the connection's life; tell SQLite so.
  unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(db_, rc));
  }
  if (stmt == nullptr) {
    // Only whitespace or comments: nothing to run, which is a caller's mistake.
    return std::unexpected(Error{SQLITE_MISUSE, "empty statement", SQLITE_MISUSE});
  }
  if (it != cache_.end()) {
    // The cached one is busy (nested use of the same SQL): this one is owned, not cached.
    return Statement(stmt, nullptr);
  }
  auto [slot, inserted] = cache_.emplace(std::string(sql), Slot{stmt, true});
  return Statement(stmt, &slot->second.in_use);
}

Result<void> Connection::probe(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected(too_big());
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_, rc));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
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

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}

}  // namespace db
