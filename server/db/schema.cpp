#include "server/db/schema.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "core/format.hpp"

namespace db {

namespace {

// The tables, in creation order. is_admin (tokens) and description (streams) are absent on
// purpose: add_columns() adds them, so fresh and upgraded files end up identical.
constexpr std::string_view create_tokens = R"(CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE,
  source TEXT NOT NULL DEFAULT 'admin',
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  expires_at INTEGER,
  revoked_at INTEGER
))";

constexpr std::string_view create_builds = R"(CREATE TABLE IF NOT EXISTS builds (
  id BLOB PRIMARY KEY,
  game TEXT NOT NULL,
  platform TEXT NOT NULL,
  version TEXT,
  rev TEXT,
  config TEXT,
  size INTEGER NOT NULL,
  files INTEGER NOT NULL,
  chunks INTEGER NOT NULL,
  uploaded_by TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  broken INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  note TEXT
))";

constexpr std::string_view create_builds_by_version =
    "CREATE UNIQUE INDEX IF NOT EXISTS builds_by_version ON builds (game, platform, version) "
    "WHERE version IS NOT NULL";

constexpr std::string_view create_streams = R"(CREATE TABLE IF NOT EXISTS streams (
  game TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  build_id BLOB NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (game, name, platform)
))";

constexpr std::string_view create_stream_history = R"(CREATE TABLE IF NOT EXISTS stream_history (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  game TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  build_id BLOB NOT NULL,
  set_at INTEGER NOT NULL DEFAULT (unixepoch())
))";

constexpr std::string_view create_events = R"(CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL DEFAULT (unixepoch()),
  who TEXT NOT NULL,
  action TEXT NOT NULL,
  game TEXT,
  detail TEXT NOT NULL
))";

// Admin browser sessions: the digest of the cookie's session id, the token that signed in.
constexpr std::string_view create_admin_sessions = R"(CREATE TABLE IF NOT EXISTS admin_sessions (
  id_hash BLOB PRIMARY KEY,
  token_id INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  expires_at INTEGER NOT NULL
))";

// The store's chunk count and bytes as the servers keep them, so the dashboard never walks
// the store; one row, absent until the first walk counts it (version 2).
constexpr std::string_view create_store_count = R"(CREATE TABLE IF NOT EXISTS store_count (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  chunks INTEGER NOT NULL,
  bytes INTEGER NOT NULL
))";

// Every sweep, started and finished, so servers sharing a database know when the last one
// ran and who ran it (version 3). finished_at stays NULL for a sweep that never ended.
constexpr std::string_view create_gc_runs = R"(CREATE TABLE IF NOT EXISTS gc_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instance TEXT NOT NULL,
  started_at INTEGER NOT NULL DEFAULT (unixepoch()),
  finished_at INTEGER,
  dry_run INTEGER NOT NULL,
  removed_builds INTEGER,
  removed_chunks INTEGER,
  removed_bytes INTEGER,
  kept_chunks INTEGER,
  kept_bytes INTEGER,
  error TEXT
))";

// Runs the schema batch in order. The index is the one statement an old layout can break
// (no game column); its error is held back until the layout checks have run, so such a
// file is refused with the message that tells the operator what to do.
Result<void> create_schema(SqliteConnection& c) {
  constexpr std::array batch = {create_tokens,  create_builds,         create_builds_by_version,
                                create_streams, create_stream_history, create_events,
                                create_admin_sessions, create_store_count, create_gc_runs};
  std::optional<Error> index_error;
  for (auto sql : batch) {
    auto done = c.exec(sql);
    if (done) continue;
    if (sql != create_builds_by_version) return done;
    index_error = std::move(done.error());
  }
  // Nothing is converted: an old dev file must be deleted by hand.
  if (!c.probe("SELECT game FROM builds LIMIT 0") || !c.probe("SELECT source FROM tokens LIMIT 0")) {
    return std::unexpected(Error{SQLITE_ERROR, std::string(old_schema_message), SQLITE_ERROR, Fault::other});
  }
  if (index_error) return std::unexpected(std::move(*index_error));
  return {};
}

Result<void> add_columns(SqliteConnection& c) {
  if (!c.probe("SELECT is_admin FROM tokens LIMIT 0")) {
    if (auto done = c.exec("ALTER TABLE tokens ADD COLUMN is_admin INTEGER NOT NULL DEFAULT 0");
        !done)
      return done;
  }
  if (!c.probe("SELECT description FROM streams LIMIT 0")) {
    if (auto done = c.exec("ALTER TABLE streams ADD COLUMN description TEXT"); !done) return done;
  }
  // Version 5: roles, game limits and last use. The role column and its filling are one
  // transaction, so no admin is ever read as push; the probe runs again under the write lock
  // because another process may have upgraded the file meanwhile.
  if (!c.probe("SELECT role FROM tokens LIMIT 0")) {
    auto done = in_transaction(c, [](Connection& tx) -> Result<void> {
      auto& sc = static_cast<SqliteConnection&>(tx);
      if (sc.probe("SELECT role FROM tokens LIMIT 0")) return {};
      return tx.exec(
          "ALTER TABLE tokens ADD COLUMN role TEXT NOT NULL DEFAULT 'push' "
          "CHECK (role IN ('read', 'push', 'admin'));"
          "UPDATE tokens SET role = 'admin' WHERE is_admin <> 0");
    });
    if (!done) return done;
  }
  if (!c.probe("SELECT games FROM tokens LIMIT 0")) {
    if (auto done = c.exec("ALTER TABLE tokens ADD COLUMN games TEXT"); !done) return done;
  }
  if (!c.probe("SELECT last_used_at FROM tokens LIMIT 0")) {
    if (auto done = c.exec("ALTER TABLE tokens ADD COLUMN last_used_at INTEGER"); !done) return done;
  }
  return {};
}

// The same version ledger as the PostgreSQL engine keeps, so a file written by a newer server
// is refused rather than misread. Version 1 is the layout create_schema() and add_columns()
// build; version 2 adds store_count (create_schema() again) and, on PostgreSQL alone, the
// notification of token changes, which SQLite's readers learn from the file itself (PRAGMA
// data_version); version 3 adds gc_runs (create_schema() again); version 4 adds, on
// PostgreSQL alone, the presence index of an object store, which only runs with PostgreSQL;
// version 5 adds the tokens' role, games and last use (add_columns()).
Result<void> record_version(SqliteConnection& c) {
  if (auto done = c.exec(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
          "applied_at INTEGER NOT NULL DEFAULT (unixepoch()))");
      !done)
    return done;
  for (std::int64_t v = 1; v <= kSchemaVersion; ++v) {
    auto note = c.prepare("INSERT OR IGNORE INTO schema_migrations (version) VALUES (?1)");
    if (!note) return std::unexpected(std::move(note.error()));
    if (auto done = note->bind_int64(1, v).run(); !done) return done;
  }
  auto st = c.prepare("SELECT MAX(version) FROM schema_migrations");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t newest = *row ? st->column_int64(0) : 0;
  if (newest > kSchemaVersion) return std::unexpected(newer_schema(newest));
  return {};
}

}  // namespace

Result<std::unique_ptr<SqliteConnection>> open_sqlite_file(const std::filesystem::path& root) {
  std::string path = (root / "meta.sqlite").string();
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error{SQLITE_CANTOPEN,
                                 "database path " + core::quote(path) + ": contains a NUL byte",
                                 SQLITE_CANTOPEN, Fault::unavailable});
  }
  // URI names are enabled, so a relative path that happens to begin with "file:" would be
  // read as a URI (with query parameters); "./" keeps it naming the same plain file.
  if (sqlite3_strnicmp(path.c_str(), "file:", 5) == 0) path.insert(0, "./");

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // The Connection owns the handle from here, so every early return closes it.
  auto owned = std::make_unique<SqliteConnection>(handle);
  if (rc != SQLITE_OK) return std::unexpected(last_error(handle, rc));
  sqlite3_extended_result_codes(handle, 1);
  return owned;
}

Result<std::unique_ptr<SqliteConnection>> open_sqlite(const std::filesystem::path& root, bool durable) {
  auto owned = open_sqlite_file(root);
  if (!owned) return owned;
  SqliteConnection& c = **owned;
  // Another process (a token or gc command next to the server) may hold the write lock.
  sqlite3_busy_timeout(c.handle(), 5000);

  if (auto done = c.exec("PRAGMA journal_mode = WAL"); !done) return std::unexpected(done.error());
  if (auto done = c.exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !done)
    return std::unexpected(done.error());
  if (auto done = create_schema(c); !done) return std::unexpected(done.error());
  if (auto done = add_columns(c); !done) return std::unexpected(done.error());
  if (auto done = record_version(c); !done) return std::unexpected(done.error());
  return owned;
}

}  // namespace db
