#pragma once
// Thread safety: a Connection, and every Statement it hands out, is used by one thread at a
// time; callers serialise (the server keeps its one Connection behind a mutex).
//
// A small RAII layer over the SQLite C API: errors as values, a statement cache keyed by the
// SQL text, typed binders and column readers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// A failed database call: SQLite's primary result code (SQLITE_ERROR, SQLITE_BUSY, ...), its
// message text, and the extended code when SQLite reported one (else equal to code).
struct Error {
  int code = 0;
  std::string message;
  int extended_code = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// One prepared statement, borrowed from its Connection's cache (or owned, when the same SQL
// is already in use). Ending it resets the statement and clears its bindings, so it must
// end before its Connection does.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binders take 1-based parameter indexes and copy the value. They chain; the first
  // failed bind is reported by the next step() or run().
  Statement& bind_text(int i, std::string_view v);
  Statement& bind_blob(int i, std::span<const std::uint8_t> v);
  Statement& bind_int64(int i, std::int64_t v);
  Statement& bind_bool(int i, bool v);
  Statement& bind_null(int i);
  // Bind NULL when the value is absent.
  Statement& bind_opt_text(int i, std::optional<std::string_view> v);
  Statement& bind_opt_int64(int i, std::optional<std::int64_t> v);

  // Advances the statement: true when a row is ready to read, false when it is done.
  Result<bool> step();
  // Runs the statement to completion, discarding any rows.
  Result<void> run();

  // Column readers take 0-based indexes and are valid after step() returned true.
  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  // Returns true for any non-zero integer.
  bool column_bool(int col) const;
  // Returns the text; NULL reads as "".
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;
  // Returns the bytes of a BLOB (empty for NULL); they stay valid until the next step().
  std::span<const std::uint8_t> column_blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) noexcept : stmt_(stmt), in_use_(in_use) {}
  void release() noexcept;
  void note_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache slot's flag; nullptr when this Statement owns stmt_
  std::optional<Error> bind_error_;
};

// An open SQLite connection. Move-only; closes the handle (and its cached statements) on
// destruction.
class Connection {
 public:
  // Takes ownership of an open handle (nullptr makes an empty Connection).
  explicit Connection(sqlite3* handle) noexcept : db_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Returns the raw handle, still owned by this Connection.
  sqlite3* handle() const noexcept { return db_; }

  // Returns a ready statement for one SQL statement, prepared once and cached by its text.
  Result<Statement> prepare(std::string_view sql);
  // Prepares sql without running or caching it; an error says why it does not compile.
  Result<void> probe(std::string_view sql);
  // Runs a batch of ;-separated statements in order, discarding rows; stops at the first error.
  Result<void> exec(std::string_view sql);

  // Returns the rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // Returns the rowid of the most recent successful INSERT.
  std::int64_t last_insert_rowid() const noexcept;

 private:
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  void close() noexcept;

  sqlite3* db_ = nullptr;
  // Node-based, so a Slot's address survives rehashing and moves of the Connection.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> cache_;
};

// Returns the error SQLite last reported on db for the result code rc.
Error last_error(sqlite3* db, int rc);

}  // namespace db
