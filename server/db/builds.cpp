/*
 * Reads and writes the builds table through the engine-neutral Connection: registering a build, id
 * lookups, flag updates, filtered listings, the game list and per-game figures. Every build row is
 * decoded by read_build, which expects the 14-column order used in the SELECTs of get_build and
 * list_builds. Ids are 16-byte blobs checked by column_id. Unsigned counts pass through signed
 * int64 columns. flag_build runs its update inside a write transaction after taking the shared
 * metadata lock, so it queues behind a sweep that holds the lock exclusively.
 */
#include "server/db/builds.hpp"

#include <algorithm>
#include <utility>


namespace db {

namespace {

// The database keeps counts in signed columns; the bit pattern round-trips either way.
std::int64_t as_column(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// The cast reverses as_column bit for bit, e.g. 2^63 is stored as INT64_MIN and read back as 2^63.
std::uint64_t from_column(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Runs a one-column lookup by id; nothing when no row or a NULL value.
Result<std::optional<std::string>> text_by_id(Connection& c, std::string_view sql,
                                              const core::ChunkHash& id) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, id.bytes);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row gives an empty optional, and so does a row whose column is NULL (through
  // column_opt_text); callers cannot tell the two apart.
  if (!*row) return std::optional<std::string>{};
  return st->column_opt_text(0);
}

// Column indexes 0 to 13 must match the SELECT lists in get_build and list_builds; a bad id in
// column 0 fails the whole row before any other field is read.
Result<core::BuildInfo> read_build(const Statement& st) {
  auto id = column_id(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  core::BuildInfo b;
  b.id = *id;
  b.game = st.column_text(1);
  b.platform = st.column_text(2);
  b.version = st.column_opt_text(3);
  b.rev = st.column_opt_text(4);
  b.config = st.column_opt_text(5);
  b.size = from_column(st.column_int64(6));
  b.files = from_column(st.column_int64(7));
  b.chunks = from_column(st.column_int64(8));
  b.uploaded_by = st.column_text(9);
  b.created_at = st.column_int64(10);
  b.broken = st.column_bool(11);
  b.pinned = st.column_bool(12);
  b.note = st.column_opt_text(13);
  return b;
}

}  // namespace

// The span's fixed extent of 16 makes any other length a compile-time error rather than a runtime
// one.
std::string hex16(std::span<const std::uint8_t, 16> bytes) {
  return core::to_hex(bytes.data(), bytes.size());
}

Result<core::ChunkHash> column_id(const Statement& st, int col) {
  const auto blob = st.column_blob(col);
  core::ChunkHash id;
  // A NULL column reads as an empty blob, so it is reported as "holds 0 bytes"; a 20-byte value is
  // reported as 20.
  if (st.is_null(col) || blob.size() != id.bytes.size()) {
    return std::unexpected(
        usage_error("id column holds " + std::to_string(blob.size()) + " bytes, expected 16"));
  }
  std::ranges::copy(blob, id.bytes.begin());
  return id;
}

Result<bool> register_build(Connection& c, const core::ChunkHash& id, const core::BuildMeta& meta,
                            std::uint64_t size, std::uint64_t files, std::uint64_t chunks,
                            std::string_view uploaded_by) {
  // One statement, so two processes registering at once cannot both insert. First
  // registration wins: a repeated upload must not rewrite who pushed it or its label. A new id
  // whose label is taken still fails on the version index.
  auto st = c.prepare(
      "INSERT INTO builds (id, game, platform, version, rev, config, size, files, chunks, "
      "uploaded_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT (id) DO NOTHING RETURNING 1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, id.bytes)
      .bind_text(2, meta.game)
      .bind_text(3, meta.platform)
      .bind_opt_text(4, meta.version)
      .bind_opt_text(5, meta.rev)
      .bind_opt_text(6, meta.config)
      .bind_int64(7, as_column(size))
      .bind_int64(8, as_column(files))
      .bind_int64(9, as_column(chunks))
      .bind_text(10, uploaded_by);
  // With RETURNING 1 a row comes back only when the insert happened; DO NOTHING on an existing id
  // yields no row, so false means already registered.
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool inserted = *row;
  if (inserted) {
    // After the returned row, the statement is stepped to completion instead of being left partway
    // through when it is released.
    if (auto rest = st->run(); !rest) return std::unexpected(std::move(rest.error()));
  }
  return inserted;
}

Result<std::optional<std::string>> build_game(Connection& c, const core::ChunkHash& id) {
  return text_by_id(c, "SELECT game FROM builds WHERE id = ?1", id);
}

Result<std::optional<std::string>> build_version(Connection& c, const core::ChunkHash& id) {
  return text_by_id(c, "SELECT version FROM builds WHERE id = ?1", id);
}

namespace {

// COALESCE keeps a column's current value when its parameter is NULL. changes() then reports
// whether the WHERE matched a build.
Result<bool> update_flags(Connection& c, const core::ChunkHash& id, std::optional<bool> broken,
                          std::optional<bool> pinned, std::optional<std::string_view> note) {
  auto st = c.prepare(
      "UPDATE builds SET broken = COALESCE(?2, broken), pinned = COALESCE(?3, pinned), "
      "note = COALESCE(?4, note) WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  // For example, broken=true with pinned and note absent binds 1, NULL and NULL, so only broken
  // changes. An absent note cannot clear a stored one; an empty string is stored instead.
  st->bind_blob(1, id.bytes)
      .bind_opt_int64(2, broken.transform([](bool b) -> std::int64_t { return b ? 1 : 0; }))
      .bind_opt_int64(3, pinned.transform([](bool b) -> std::int64_t { return b ? 1 : 0; }))
      .bind_opt_text(4, note);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return c.changes() > 0;
}

}  // namespace

Result<bool> flag_build(Connection& c, const core::ChunkHash& id, std::optional<bool> broken,
                        std::optional<bool> pinned, std::optional<std::string_view> note) {
  // A pin that lands while a sweep decides what dies must wait for it, or the sweep would
  // delete the build it was told to keep.
  return in_transaction(c, [&](Connection& tx) -> Result<bool> {
    // The shared lock lets flag changes run alongside each other but not while a sweep holds the
    // lock exclusively; on SQLite the transaction's write lock already gives this.
    if (auto locked = tx.lock_meta(MetaLock::shared); !locked) return std::unexpected(std::move(locked.error()));
    return update_flags(tx, id, broken, pinned, note);
  });
}

Result<std::optional<core::BuildInfo>> get_build(Connection& c, const core::ChunkHash& id) {
  auto st = c.prepare(
      "SELECT id, game, platform, version, rev, config, size, files, chunks, uploaded_by, "
      "created_at, broken, pinned, note FROM builds WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, id.bytes);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<core::BuildInfo>{};
  auto b = read_build(*st);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::optional<core::BuildInfo>(std::move(*b));
}

Result<std::vector<core::BuildInfo>> list_builds(Connection& c, const core::BuildFilter& filter, GameLimit games) {
  // A filter containing a NUL byte can match no row, so the query is skipped and the result is
  // empty.
  if (matches_nothing(filter.game) || matches_nothing(filter.platform) || matches_nothing(filter.version))
    return std::vector<core::BuildInfo>{};
  // An absent filter is NULL; the CASTs give PostgreSQL the parameters' type.
  auto st = c.prepare(
      std::string("SELECT id, game, platform, version, rev, config, size, files, chunks, uploaded_by, "
      "created_at, broken, pinned, note FROM builds ")+
      "WHERE (CAST(?1 AS TEXT) IS NULL OR game = ?1) "
      "AND (CAST(?2 AS TEXT) IS NULL OR platform = ?2) "
      "AND (CAST(?3 AS TEXT) IS NULL OR version = ?3)" + games_clause(games, 5) +
      " ORDER BY created_at DESC LIMIT ?4");
  if (!st) return std::unexpected(std::move(st.error()));
  // Game names start at parameter 5 because ?1 to ?4 are the three filters and the limit;
  // games_clause numbered them the same way, e.g. two games give " AND game IN (?5, ?6)".
  bind_games(*st, games, 5);
  st->bind_opt_text(1, filter.game)
      .bind_opt_text(2, filter.platform)
      .bind_opt_text(3, filter.version)
      .bind_int64(4, filter.limit.value_or(100));
  std::vector<core::BuildInfo> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto b = read_build(*st);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

Result<std::vector<std::string>> list_games(Connection& c) {
  // UNION removes duplicates, so a game with both builds and streams appears once.
  auto st = c.prepare("SELECT game FROM builds UNION SELECT game FROM streams ORDER BY game");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

Result<std::vector<GameStats>> game_stats(Connection& c) {
  // Streams are counted per game by the correlated subquery; grouping runs over builds, so a game
  // with streams but no build is absent. COALESCE turns a NULL size sum into 0.
  auto st = c.prepare(
      "SELECT b.game, COUNT(*), COALESCE(SUM(b.size), 0), "
      "(SELECT COUNT(*) FROM streams s WHERE s.game = b.game) "
      "FROM builds b GROUP BY b.game ORDER BY b.game");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<GameStats> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // The fields are filled in the declared order of GameStats: name, build count, total bytes,
    // stream count.
    out.push_back(GameStats{st->column_text(0), from_column(st->column_int64(1)),
                            from_column(st->column_int64(2)), from_column(st->column_int64(3))});
  }
  return out;
}

}  // namespace db
