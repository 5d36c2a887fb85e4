#include "server/db/events.hpp"

namespace db {

Result<void> add_event(Connection& c, std::string_view who, std::string_view action,
                       std::optional<std::string_view> game, std::string_view detail) {
  auto st = c.prepare("INSERT INTO events (who, action, game, detail) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, who).bind_text(2, action).bind_opt_text(3, game).bind_text(4, detail);
  return st->run();
}

Result<std::vector<Event>> recent_events(Connection& c, std::optional<std::string_view> game,
                                         std::uint32_t limit, GameLimit games) {
  if (matches_nothing(game)) return std::vector<Event>{};
  // seq, not at: events of the same second keep their insertion order. The CAST tells
  // PostgreSQL the parameter's type, which IS NULL alone does not.
  auto st = c.prepare(
      "SELECT at, who, action, game, detail FROM events "
      "WHERE (CAST(?1 AS TEXT) IS NULL OR game = ?1)" + games_clause(games, 3) + " ORDER BY seq DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_opt_text(1, game).bind_int64(2, limit);
  bind_games(*st, games, 3);
  std::vector<Event> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(Event{st->column_int64(0), st->column_text(1), st->column_text(2),
                        st->column_opt_text(3), st->column_text(4)});
  }
  return out;
}

Result<std::uint64_t> prune_events(Connection& c, std::uint32_t days) {
  // The cut-off comes from the database's clock, like every stored time. The seconds are
  // counted here: PostgreSQL would multiply a 32-bit parameter in 32 bits.
  auto st = c.prepare("DELETE FROM events WHERE at < unixepoch() - ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, std::int64_t{days} * 86400);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return static_cast<std::uint64_t>(c.changes());
}

}  // namespace db
