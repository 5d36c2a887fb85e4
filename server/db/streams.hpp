#pragma once
// Streams and their history: moving, reading, listing, describing and removing streams, and
// reading a stream's moves. Each call runs on the caller's Connection under the caller's
// serialisation (see sqlite.hpp); remove_stream relies on it to keep its two deletions
// together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "core/chunk_hash.hpp"
#include "server/db/connection.hpp"

namespace db {

// Points (game, name, platform) at the build in one transaction and appends a history row;
// returns false, changing nothing, when no build with this id belongs to the game (its
// platform is not compared).
Result<bool> set_stream(Connection& c, std::string_view game, std::string_view name,
                        std::string_view platform, const core::ChunkHash& build_id);
// Returns the stream, or nothing when it does not exist.
Result<std::optional<core::StreamInfo>> get_stream(Connection& c, std::string_view game,
                                                   std::string_view name,
                                                   std::string_view platform);
// Returns every stream, or only the game's, ordered by game, name, platform; with games, only
// streams of those games.
Result<std::vector<core::StreamInfo>> list_streams(Connection& c,
                                                   std::optional<std::string_view> game,
                                                   GameLimit games = nullptr);
// Sets the description of every platform of (game, name), trimmed of Unicode white space; a
// blank text clears it. Returns true if at least one row changed.
Result<bool> describe_stream(Connection& c, std::string_view game, std::string_view name,
                             std::string_view description);
// Deletes the stream and all history rows of (game, name, platform), the latter even when
// the stream is gone already; returns true if the stream existed.
Result<bool> remove_stream(Connection& c, std::string_view game, std::string_view name,
                           std::string_view platform);
// Returns at most limit moves of the stream, newest first; empty for an unknown stream.
Result<std::vector<core::StreamHistoryInfo>> stream_history(Connection& c, std::string_view game,
                                                            std::string_view name,
                                                            std::string_view platform,
                                                            std::uint32_t limit);
// Returns at most limit moves of any stream to the build, newest first.
Result<std::vector<core::StreamHistoryInfo>> build_moves(Connection& c, const core::ChunkHash& build_id,
                                                         std::uint32_t limit);

// Reads a row of (game, name, platform, build_id, updated_at, description); a build_id that
// is not 16 bytes is an error.
Result<core::StreamInfo> stream_row(const Statement& st);

}  // namespace db
