#pragma once
// The activity log: append, read back newest first, prune by age. Each call runs on the
// caller's Connection under the caller's serialisation (see sqlite.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/connection.hpp"

namespace db {

// One row of the log as read back.
struct Event {
  std::int64_t at = 0;
  std::string who;
  std::string action;
  std::optional<std::string> game;
  std::string detail;

  friend bool operator==(const Event&, const Event&) = default;
};

// Appends one event, stamped by SQLite's clock; an absent game is stored as NULL.
Result<void> add_event(Connection& c, std::string_view who, std::string_view action,
                       std::optional<std::string_view> game, std::string_view detail);
// Returns at most limit events, newest (last inserted) first; with a game, only that game's.
// With games, only events of those games (none without a game).
Result<std::vector<Event>> recent_events(Connection& c, std::optional<std::string_view> game,
                                         std::uint32_t limit, GameLimit games = nullptr);
// Deletes events more than days * 86400 seconds old; returns how many it deleted.
Result<std::uint64_t> prune_events(Connection& c, std::uint32_t days);

}  // namespace db
