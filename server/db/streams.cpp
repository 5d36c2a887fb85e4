/*
 * Reads and writes the streams table, which points each (game, name, platform) at a build, and the
 * stream_history log of its moves. set_stream runs move_stream inside a transaction under a shared
 * metadata lock, and remove_stream runs delete_stream inside one so both tables change together.
 * Readers build their SQL from kStreamColumns and decode rows with stream_row, or an equivalent
 * lambda for history rows, draining results through read_all. The first error from prepare, step
 * or a row decoder is passed back unchanged.
 */
#include "server/db/streams.hpp"

#include <utility>

#include "core/format.hpp"
#include "server/db/builds.hpp"

namespace db {

namespace {

// Ends with a space so a WHERE clause can be appended directly. stream_row reads these columns by
// position 0 to 5, so their order must stay in step with it.
constexpr std::string_view kStreamColumns =
    "SELECT game, name, platform, build_id, updated_at, description FROM streams ";

// Steps st to the end and decodes each row with read, which sees the statement positioned on the
// current row. The first step or decode error is returned, and the rows gathered so far are
// discarded.
template <class T, class Read>
Result<std::vector<T>> read_all(Statement& st, Read read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto item = read(st);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

// The body of set_stream's transaction; the caller commits or rolls back.
Result<bool> move_stream(Connection& c, std::string_view game, std::string_view name,
                         std::string_view platform, const core::ChunkHash& build_id) {
  {
    // The build must exist and belong to game. When it does not, this returns false before any
    // write, so no stream or history row is touched.
    auto st = c.prepare("SELECT 1 FROM builds WHERE id = ?1 AND game = ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_blob(1, build_id.bytes).bind_text(2, game);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
  }
  {
    // An existing stream keeps its description across moves.
    auto st = c.prepare(
        "INSERT INTO streams (game, name, platform, build_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (game, name, platform) DO UPDATE SET build_id = excluded.build_id, "
        "updated_at = unixepoch()");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_text(1, game).bind_text(2, name).bind_text(3, platform).bind_blob(4, build_id.bytes);
    if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  }
  // A history row is appended on every successful move, even a move to the build the stream
  // already points at.
  auto st = c.prepare(
      "INSERT INTO stream_history (game, name, platform, build_id) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, game).bind_text(2, name).bind_text(3, platform).bind_blob(4, build_id.bytes);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace

// Column 3 is the only read here that can fail, so it goes through column_id. The description is
// read as optional, so a NULL reads as nothing.
Result<core::StreamInfo> stream_row(const Statement& st) {
  auto id = column_id(st, 3);
  if (!id) return std::unexpected(std::move(id.error()));
  return core::StreamInfo{st.column_text(0), st.column_text(1), st.column_text(2), *id,
                          st.column_int64(4), st.column_opt_text(5)};
}

Result<bool> set_stream(Connection& c, std::string_view game, std::string_view name,
                        std::string_view platform, const core::ChunkHash& build_id) {
  // One transaction, so a sweep in another process sees all of a move or none of it. Only a
  // sweep deletes builds, holding the metadata lock alone: the shared lock keeps the build
  // checked here alive until the move commits. The upsert locks the stream's row, so moves of
  // one stream take their history numbers in the order they commit.
  return in_transaction(c, [&](Connection& tx) -> Result<bool> {
    // A lock failure ends the transaction before any query of move_stream runs.
    if (auto locked = tx.lock_meta(MetaLock::shared); !locked) return std::unexpected(std::move(locked.error()));
    return move_stream(tx, game, name, platform, build_id);
  });
}

Result<std::optional<core::StreamInfo>> get_stream(Connection& c, std::string_view game,
                                                   std::string_view name,
                                                   std::string_view platform) {
  // Returns nothing without touching the database when any key matches_nothing.
  if (matches_nothing(game) || matches_nothing(name) || matches_nothing(platform))
    return std::optional<core::StreamInfo>{};
  auto st = c.prepare(std::string(kStreamColumns) +
                      "WHERE game = ?1 AND name = ?2 AND platform = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, game).bind_text(2, name).bind_text(3, platform);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<core::StreamInfo>{};
  auto info = stream_row(*st);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::optional<core::StreamInfo>(std::move(*info));
}

Result<std::vector<core::StreamInfo>> list_streams(Connection& c,
                                                   std::optional<std::string_view> game,
                                                   GameLimit games) {
  // When matches_nothing(game) holds, this returns an empty list without a query. An absent game
  // binds NULL to ?1, and the first condition then admits every game.
  if (matches_nothing(game)) return std::vector<core::StreamInfo>{};
  // The CAST gives PostgreSQL the parameter's type, which IS NULL alone does not.
  auto st = c.prepare(std::string(kStreamColumns) +
                      "WHERE (CAST(?1 AS TEXT) IS NULL OR game = ?1)" + games_clause(games, 2) +
                      " ORDER BY game, name, platform");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_opt_text(1, game);
  // games_clause numbers its parameters from 2 and bind_games binds from the same index, so the
  // two must be given the same start. ?1 appears twice in the SQL but is bound once.
  bind_games(*st, games, 2);
  return read_all<core::StreamInfo>(*st, stream_row);
}

Result<bool> describe_stream(Connection& c, std::string_view game, std::string_view name,
                             std::string_view description) {
  if (matches_nothing(game) || matches_nothing(name)) return false;
  // Example: "  nightly " is stored as "nightly", while "   " trims to empty and binds NULL,
  // clearing the description.
  const std::string_view trimmed = core::trim_white_space(description);
  auto st = c.prepare("UPDATE streams SET description = ?3 WHERE game = ?1 AND name = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, game).bind_text(2, name).bind_opt_text(
      3, trimmed.empty() ? std::nullopt : std::optional<std::string_view>(trimmed));
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  // changes() reports the UPDATE just run, so a (game, name) with no stream rows gives false.
  return c.changes() > 0;
}

namespace {

// Meant to run inside remove_stream's transaction. The result reflects only the streams table.
Result<bool> delete_stream(Connection& c, std::string_view game, std::string_view name,
                           std::string_view platform) {
  bool existed = false;
  {
    auto st = c.prepare("DELETE FROM streams WHERE game = ?1 AND name = ?2 AND platform = ?3");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_text(1, game).bind_text(2, name).bind_text(3, platform);
    if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
    // Captured before the second DELETE, whose own count would replace what changes() reports.
    existed = c.changes() > 0;
  }
  // Runs even when no stream row was deleted, so history left without a stream goes too.
  auto st = c.prepare(
      "DELETE FROM stream_history WHERE game = ?1 AND name = ?2 AND platform = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, game).bind_text(2, name).bind_text(3, platform);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return existed;
}

}  // namespace

Result<bool> remove_stream(Connection& c, std::string_view game, std::string_view name,
                           std::string_view platform) {
  // Returns false without a query when any key matches_nothing.
  if (matches_nothing(game) || matches_nothing(name) || matches_nothing(platform)) return false;
  // Both tables in one transaction: no reader sees the stream gone with its history left.
  return in_transaction(c, [&](Connection& tx) { return delete_stream(tx, game, name, platform); });
}

Result<std::vector<core::StreamHistoryInfo>> stream_history(Connection& c, std::string_view game,
                                                            std::string_view name,
                                                            std::string_view platform,
                                                            std::uint32_t limit) {
  if (matches_nothing(game) || matches_nothing(name) || matches_nothing(platform))
    return std::vector<core::StreamHistoryInfo>{};
  // seq orders the moves newest first. limit is bound as an integer, so a limit of 0 returns no
  // rows.
  auto st = c.prepare(
      "SELECT game, name, platform, build_id, set_at FROM stream_history "
      "WHERE game = ?1 AND name = ?2 AND platform = ?3 ORDER BY seq DESC LIMIT ?4");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, game).bind_text(2, name).bind_text(3, platform).bind_int64(4, limit);
  return read_all<core::StreamHistoryInfo>(
      *st, [](const Statement& row) -> Result<core::StreamHistoryInfo> {
        // Decodes a history row as stream_row does a stream: column 3 through column_id, and
        // set_at from column 4.
        auto id = column_id(row, 3);
        if (!id) return std::unexpected(std::move(id.error()));
        return core::StreamHistoryInfo{row.column_text(0), row.column_text(1), row.column_text(2),
                                       *id, row.column_int64(4)};
      });
}

// Unlike stream_history there is no matches_nothing check, since the key is a build hash. Moves of
// every game, name and platform to that build are returned.
Result<std::vector<core::StreamHistoryInfo>> build_moves(Connection& c, const core::ChunkHash& build_id,
                                                         std::uint32_t limit) {
  auto st = c.prepare(
      "SELECT game, name, platform, build_id, set_at FROM stream_history "
      "WHERE build_id = ?1 ORDER BY seq DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, build_id.bytes).bind_int64(2, limit);
  return read_all<core::StreamHistoryInfo>(
      *st, [](const Statement& row) -> Result<core::StreamHistoryInfo> {
        auto id = column_id(row, 3);
        if (!id) return std::unexpected(std::move(id.error()));
        return core::StreamHistoryInfo{row.column_text(0), row.column_text(1), row.column_text(2),
                                       *id, row.column_int64(4)};
      });
}

}  // namespace db
