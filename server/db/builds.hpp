#pragma once
// The build registry: registration after a manifest upload, lookups, flags, listings and
// per-game figures. Each call is one statement or one transaction, so processes sharing the
// database need no other lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "core/chunk_hash.hpp"
#include "server/db/connection.hpp"

namespace db {

// Per-game figures for the listings and the dashboard.
struct GameStats {
  std::string game;
  std::uint64_t build_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t stream_count = 0;

  friend bool operator==(const GameStats&, const GameStats&) = default;
};

// Registers a build unless its id already is; returns true if a row was inserted. Metadata of
// a repeated registration is ignored. A version label another build of the same game and
// platform already carries fails with an error whose fault is Fault::unique.
Result<bool> register_build(Connection& c, const core::ChunkHash& id, const core::BuildMeta& meta,
                            std::uint64_t size, std::uint64_t files, std::uint64_t chunks,
                            std::string_view uploaded_by);
// Returns the build's game, or nothing when no build has this id.
Result<std::optional<std::string>> build_game(Connection& c, const core::ChunkHash& id);
// Returns the build's version, or nothing when there is no such build or it has no version.
Result<std::optional<std::string>> build_version(Connection& c, const core::ChunkHash& id);
// Sets the given flags and note, leaving absent ones as they are; returns true if the build
// exists (even when nothing was given to change). Waits for a sweep deciding what dies.
Result<bool> flag_build(Connection& c, const core::ChunkHash& id, std::optional<bool> broken,
                        std::optional<bool> pinned, std::optional<std::string_view> note);
// Returns the newest builds matching every given filter exactly, at most filter.limit (100
// when absent, no cap); an unreadable row fails the whole call.
// With games, only builds of those games.
// Returns the build with this id, or nothing when there is none.
Result<std::optional<core::BuildInfo>> get_build(Connection& c, const core::ChunkHash& id);
Result<std::vector<core::BuildInfo>> list_builds(Connection& c, const core::BuildFilter& filter,
                                                 GameLimit games = nullptr);
// Returns every game with a build or a stream, once each, in byte order.
Result<std::vector<std::string>> list_games(Connection& c);
// Returns the figures of every game with at least one build, ordered by game.
Result<std::vector<GameStats>> game_stats(Connection& c);

// Returns the 32-digit lower-case hex text of a 16-byte id.
std::string hex16(std::span<const std::uint8_t, 16> bytes);
// Reads a 16-byte id column of the current row; any other length (or NULL) is an error.
Result<core::ChunkHash> column_id(const Statement& st, int col);

}  // namespace db
