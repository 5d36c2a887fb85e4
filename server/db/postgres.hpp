#pragma once
// The PostgreSQL engine of the metadata database: a small RAII layer over libpq behind the
// engine-neutral Connection. Statements are prepared once per connection and cached by their
// SQL text; values travel as text (the server infers each parameter's type), bytea in binary.
//
// Thread safety: as connection.hpp says, one thread at a time per connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/db/connection.hpp"

struct pg_conn;
struct pg_result;

namespace db {

// Advisory-lock keys, the same in every instance and command sharing a database. ASCII, so
// they can be told apart in pg_locks: "zelvoMET", "zelvoMIG" and "zelvoSWP".
inline constexpr std::int64_t kLockMeta = 0x7a656c766f4d4554;
inline constexpr std::int64_t kLockMigrate = 0x7a656c766f4d4947;
inline constexpr std::int64_t kLockSweep = 0x7a656c766f535750;

struct PgConnDeleter {
  void operator()(pg_conn* c) const noexcept;
};
struct PgResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using PgConnPtr = std::unique_ptr<pg_conn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<pg_result, PgResultDeleter>;

// SQL written for both engines, as PostgreSQL reads it.
struct PgSql {
  std::string text;  // ?N parameters renumbered as $N
  int params = 0;    // the highest parameter number used
};

// Rewrites every ?N outside quoted strings, quoted identifiers and comments as $N.
PgSql translate_placeholders(std::string_view sql);

// The URL as an operator may see it: every password in it replaced by "***" (user:PASSWORD@,
// also in a mistyped URL such as "postgresql:/user:PASSWORD@host/db", ?password=..., and
// password=... of libpq's keyword/value form).
std::string mask_password(std::string_view url);

class PgConnection;

// One statement: a cache slot of its connection (prepared on the server under `name`), or,
// when the same SQL was already in use, owned by its only user and sent unprepared.
class PgCursor final : public Cursor {
 public:
  PgCursor(PgConnection& owner, PgSql sql, std::string name, std::uint64_t session,
           bool cached) noexcept;
  ~PgCursor() override;
  PgCursor(const PgCursor&) = delete;
  PgCursor& operator=(const PgCursor&) = delete;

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
  friend class PgConnection;
  struct Param {
    std::optional<std::string> value;  // nullopt = NULL
    bool binary = false;
  };

  Param* slot(int i);
  Result<bool> run();
  // The raw value of the current row's column, or nullptr for NULL or no such cell.
  const char* cell(int col) const noexcept;
  bool is_bytea(int col) const noexcept;

  PgConnection* owner_;
  PgSql sql_;
  std::string name_;       // the server-side name; empty when owned and unprepared
  std::uint64_t session_;  // which session of the connection prepared it
  bool cached_;            // owned by the cache; else deletes itself when released
  bool in_use_ = false;

  std::vector<Param> params_;
  std::optional<Error> bind_error_;
  PgResultPtr result_;
  int row_ = -1;  // -1: not run yet
  int rows_ = 0;
  // Decoded bytea of the current row, by column; cleared at each step.
  mutable std::vector<std::optional<std::vector<std::uint8_t>>> decoded_;
};

// An open connection to a PostgreSQL server. A connection that broke is re-established at
// the next prepare() or exec(), with its prepared statements dropped; inside a transaction it
// stays broken until rollback(), so no later statement lands outside that transaction.
class PgConnection final : public Connection {
 public:
  explicit PgConnection(PgConnPtr conn) noexcept;
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Result<Statement> prepare(std::string_view sql) override;
  Result<void> exec(std::string_view sql) override;
  std::int64_t changes() const noexcept override { return changes_; }
  Result<void> begin() override;
  Result<void> commit() override;
  void rollback() noexcept override;
  Result<void> lock_meta(MetaLock kind) override;
  Result<bool> try_lock_sweep() override;

  // Returns the libpq handle, still owned by this connection.
  pg_conn* handle() const noexcept { return conn_.get(); }

 private:
  friend class PgCursor;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // Makes sure the connection is usable, re-establishing a broken one.
  Result<void> ready();
  // Turns a finished command into an error or, for INSERT/UPDATE/DELETE, its row count.
  Result<void> check(const pg_result* r);
  Error error_of(const pg_result* r) const;
  void drop_cache() noexcept;

  PgConnPtr conn_;
  std::unordered_map<std::string, std::unique_ptr<PgCursor>, TextHash, std::equal_to<>> cache_;
  std::uint64_t next_name_ = 0;  // never reused, so a stale cursor cannot run a newer statement
  std::uint64_t session_ = 0;    // bumped at each reset
  bool in_transaction_ = false;
  std::int64_t changes_ = 0;
};

// Connects to url with the connection defaults of this server (connect timeout, TCP
// keepalives, and with durable synchronous_commit=on unless the URL sets its own options)
// and applies nothing else. Errors name the URL with its password masked.
Result<std::unique_ptr<PgConnection>> connect_postgres(std::string_view url, bool durable = true);

// Connects to url and brings its schema up to date (postgres_schema.hpp).
Result<std::unique_ptr<Connection>> open_postgres(std::string_view url, bool durable = true);

}  // namespace db
