#pragma once
// The metadata database as every caller sees it, whichever engine runs underneath (SQLite in
// the store directory, or a PostgreSQL server). SQL is written once for both: parameters are
// numbered `?1`, `?2`, ... and times come from the database's `unixepoch()`.
//
// Thread safety: a Connection, and every Statement it hands out, is used by one thread at a
// time; the server keeps its connections in a db::Pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// What a caller may act on, the same for both engines.
enum class Fault {
  other,
  unique,       // a unique index or key refused the row
  busy,         // another writer held a lock for longer than the wait allowed
  unavailable,  // the database could not be reached or its connection broke
};

// A failed database call: the engine's code (SQLite's primary result code; 0 on PostgreSQL),
// its message text, the extended code (SQLite; else equal to code) and what kind of fault it is.
struct Error {
  int code = 0;
  std::string message;
  int extended_code = 0;
  Fault fault = Fault::other;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error raised by this layer itself rather than an engine.
inline Error usage_error(std::string message) { return Error{1, std::move(message), 1, Fault::other}; }

// One engine's prepared statement. Statement is the handle callers hold.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Binders take 1-based parameter indexes and copy the value; the first failed bind is
  // reported by the next step().
  virtual void bind_text(int i, std::string_view v) = 0;
  virtual void bind_blob(int i, std::span<const std::uint8_t> v) = 0;
  virtual void bind_int64(int i, std::int64_t v) = 0;
  virtual void bind_null(int i) = 0;
  virtual Result<bool> step() = 0;
  virtual bool is_null(int col) const = 0;
  virtual std::int64_t column_int64(int col) const = 0;
  virtual bool column_bool(int col) const = 0;
  virtual std::string column_text(int col) const = 0;
  virtual std::span<const std::uint8_t> column_blob(int col) const = 0;
  // Ends this use: back to its connection's cache, reset, or destroyed if it owns itself.
  virtual void release() noexcept = 0;
};

// A prepared statement borrowed from its Connection. Ending it resets the statement, so it
// must end before its Connection does.
class Statement {
 public:
  explicit Statement(Cursor* cursor) noexcept : cursor_(cursor) {}
  Statement(Statement&& other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      if (cursor_ != nullptr) cursor_->release();
      cursor_ = std::exchange(other.cursor_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (cursor_ != nullptr) cursor_->release();
  }

  Statement& bind_text(int i, std::string_view v) { return cursor_->bind_text(i, v), *this; }
  Statement& bind_blob(int i, std::span<const std::uint8_t> v) { return cursor_->bind_blob(i, v), *this; }
  Statement& bind_int64(int i, std::int64_t v) { return cursor_->bind_int64(i, v), *this; }
  Statement& bind_bool(int i, bool v) { return bind_int64(i, v ? 1 : 0); }
  Statement& bind_null(int i) { return cursor_->bind_null(i), *this; }
  // Bind NULL when the value is absent.
  Statement& bind_opt_text(int i, std::optional<std::string_view> v) {
    return v ? bind_text(i, *v) : bind_null(i);
  }
  Statement& bind_opt_int64(int i, std::optional<std::int64_t> v) {
    return v ? bind_int64(i, *v) : bind_null(i);
  }

  // Advances the statement: true when a row is ready to read, false when it is done.
  Result<bool> step() { return cursor_->step(); }
  // Runs the statement to completion, discarding any rows.
  Result<void> run() {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
    }
  }

  // Column readers take 0-based indexes and are valid after step() returned true.
  bool is_null(int col) const { return cursor_->is_null(col); }
  std::int64_t column_int64(int col) const { return cursor_->column_int64(col); }
  // True for any non-zero integer or a true boolean.
  bool column_bool(int col) const { return cursor_->column_bool(col); }
  // The text; NULL reads as "".
  std::string column_text(int col) const { return cursor_->column_text(col); }
  std::optional<std::string> column_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
  }
  std::optional<std::int64_t> column_opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int64(col);
  }
  // The bytes of a BLOB/bytea (empty for NULL); valid until the next step().
  std::span<const std::uint8_t> column_blob(int col) const { return cursor_->column_blob(col); }

 private:
  Cursor* cursor_;
};

// True when a filter value can match no stored text: PostgreSQL text cannot hold U+0000, and
// no write path stores it on SQLite either. Such a filter is answered as empty without asking,
// the same on both engines (PostgreSQL would refuse to bind it).
inline bool matches_nothing(std::optional<std::string_view> filter) {
  return filter && filter->find('\0') != std::string_view::npos;
}

// The games a listing is limited to; null: every game.
using GameLimit = const std::vector<std::string>*;

// " AND game IN (?first, ?first+1, ...)" for a limit of n games, nothing without one. Only
// the count shapes the text: the names themselves are bound (bind_games).
inline std::string games_clause(GameLimit games, int first) {
  if (!games) return {};
  std::string out = " AND game IN (";
  for (std::size_t i = 0; i < games->size(); ++i) {
    if (i != 0) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  // No game at all: a list that matches nothing.
  if (games->empty()) out += "NULL";
  return out + ")";
}
inline void bind_games(Statement& st, GameLimit games, int first) {
  if (!games) return;
  for (std::size_t i = 0; i < games->size(); ++i) st.bind_text(first + static_cast<int>(i), (*games)[i]);
}

// Which lock on the metadata a transaction takes: moves and pin changes share it, the sweep's
// decision which builds die holds it alone.
enum class MetaLock { shared, exclusive };

// An open connection to either engine.
class Connection {
 public:
  virtual ~Connection() = default;

  // Returns a ready statement for one SQL statement, prepared once and cached by its text.
  virtual Result<Statement> prepare(std::string_view sql) = 0;
  // Runs a batch of ;-separated statements without parameters, discarding rows.
  virtual Result<void> exec(std::string_view sql) = 0;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  virtual std::int64_t changes() const noexcept = 0;

  // Starts a transaction that will write: SQLite takes its write lock now, so a read inside
  // cannot go stale under another process's commit.
  virtual Result<void> begin() = 0;
  virtual Result<void> commit() = 0;
  virtual void rollback() noexcept = 0;
  // Inside a transaction, takes the metadata lock until it ends. SQLite's write lock already
  // excludes every other writer, so there it is a no-op.
  virtual Result<void> lock_meta(MetaLock kind) = 0;
  // Takes the sweep lock for as long as this connection lives, unless another connection
  // holds it; true when taken. One sweep at a time on a database: servers sharing one, and on
  // SQLite the server and a `gc` command beside it.
  virtual Result<bool> try_lock_sweep() = 0;
};

// Runs f(c) inside one write transaction: commits when f returns a value, rolls back when it
// returns an error. f returns a Result.
template <class F>
auto in_transaction(Connection& c, F&& f) -> decltype(f(c)) {
  if (auto begun = c.begin(); !begun) return std::unexpected(std::move(begun.error()));
  auto done = std::forward<F>(f)(c);
  if (!done) {
    c.rollback();
    return done;
  }
  if (auto committed = c.commit(); !committed) {
    // A failed COMMIT (e.g. busy) can leave the transaction open.
    c.rollback();
    return std::unexpected(std::move(committed.error()));
  }
  return done;
}

}  // namespace db
