#pragma once
// The SQLite engine of the metadata database: a small RAII layer over the SQLite C API
// behind the engine-neutral Connection. Errors as values, a statement cache keyed by the SQL
// text, typed binders and column readers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/db/connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

class SqliteConnection;

// One prepared SQLite statement: a cache slot of its connection, or owned by its only user
// when the same SQL was already in use.
class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3_stmt* stmt, bool cached) noexcept : stmt_(stmt), cached_(cached) {}
  ~SqliteCursor() override;
  SqliteCursor(const SqliteCursor&) = delete;
  SqliteCursor& operator=(const SqliteCursor&) = delete;

  void bind_text(int i, std::string_view v) override;
  void bind_blob(int i, std::span<const std::uint8_t> v) override;
  void bind_int64(int i, std::int64_t v) override;
  void bind_null(int i) override;
  Result<bool> step() override;
  bool is_null(int col) const override;
  std::int64_t column_int64(int col) const override;
  bool column_bool(int col) const override;
  std::string column_text(int col) const override;
  std::span<const std::uint8_t> column_blob(int col) const override;
  void release() noexcept override;

 private:
  friend class SqliteConnection;
  void note_bind(int rc);

  sqlite3_stmt* stmt_;
  bool cached_;
  bool in_use_ = false;
  std::optional<Error> bind_error_;
};

// An open SQLite connection; closes the handle (and its cached statements) on destruction.
class SqliteConnection final : public Connection {
 public:
  // Takes ownership of an open handle (nullptr makes an empty Connection).
  explicit SqliteConnection(sqlite3* handle) noexcept : db_(handle) {}
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection() override;

  // Returns the raw handle, still owned by this Connection.
  sqlite3* handle() const noexcept { return db_; }

  Result<Statement> prepare(std::string_view sql) override;
  Result<void> exec(std::string_view sql) override;
  std::int64_t changes() const noexcept override;
  Result<void> begin() override;
  Result<void> commit() override;
  void rollback() noexcept override;
  Result<void> lock_meta(MetaLock kind) override;
  Result<bool> try_lock_sweep() override;

  // Prepares sql without running or caching it; an error says why it does not compile.
  Result<void> probe(std::string_view sql);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  sqlite3* db_ = nullptr;
  int sweep_lock_ = -1;  // a descriptor holding the sweep lock, or -1
  std::unordered_map<std::string, std::unique_ptr<SqliteCursor>, TextHash, std::equal_to<>> cache_;
};

// Returns the error SQLite last reported on db for the result code rc.
Error last_error(sqlite3* db, int rc);

}  // namespace db
