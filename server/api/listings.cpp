/*
 * Listing and flagging handlers that run their queries through on_db and reply with JSON. A named
 * game is first checked with refuse_game. Without one, the token's game list goes to the query as
 * a limit, so a limited token sees only its own games. flag_build checks access, changes the
 * build, then looks up its game again for the event.
 */
#include "server/api/listings.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api.hpp"
#include "server/activity/texts.hpp"
#include "server/api/query_records.hpp"
#include "server/api/token_guard.hpp"
#include "server/api/validate.hpp"
#include "server/db/builds.hpp"
#include "server/db/events.hpp"
#include "server/http/extract.hpp"
#include "server/blocking.hpp"

namespace server::api {

using http::Response;

namespace {

// Default and cap for the events limit; the cap applies even to an explicit limit.
constexpr std::uint32_t kEventsDefault = 30;
constexpr std::uint32_t kEventsCap = 200;

}  // namespace

boost::asio::awaitable<Response> list_builds(App& app, http::Request& req) {
  auto filter = http::query<core::BuildFilter>(req);
  if (!filter) co_return std::move(filter.error());
  if (filter->game)
    if (auto refused = refuse_game(req, *filter->game)) co_return std::move(*refused);
  // A named game is already allowed; otherwise a limited token sees only its games.
  const db::GameLimit games = filter->game ? nullptr : req.access.games.get();
  auto builds = *co_await on_db(app.db, [&](db::Connection& c) { return db::list_builds(c, *filter, games); });
  if (!builds) co_return db_failure(builds.error());
  co_return http::json(core::to_json(*builds));
}

boost::asio::awaitable<Response> flag_build(App& app, http::Request& req) {
  auto segment = http::path_param(req, 0);
  if (!segment) co_return std::move(segment.error());
  auto body = co_await http::json_body<core::FlagBuild>(req);
  if (!body) co_return std::move(body.error());
  auto id = parse_hash(*segment);
  if (!id) co_return std::move(id.error());
  if (body->note)
    if (auto bad = check_text(*body->note, "note", kMaxNoteBytes)) co_return std::move(*bad);
  // For a limited token, an unknown build gives 404 before any game check, and a refused game
  // stops the request before flag_build changes anything.
  if (req.access.limited()) {
    // The game of the build it names decides, before anything changes.
    auto owner = *co_await on_db(app.db, [&](db::Connection& c) { return db::build_game(c, *id); });
    if (!owner) co_return db_failure(owner.error());
    if (!*owner) co_return http::text(404, "unknown build " + id->to_hex());
    if (auto refused = refuse_game(req, **owner)) co_return std::move(*refused);
  }

  auto found = *co_await on_db(app.db, [&](db::Connection& c) {
    return db::flag_build(c, *id, body->broken, body->pinned, body->note);
  });
  if (!found) co_return db_failure(found.error());
  if (!*found) co_return http::text(404, "unknown build " + id->to_hex());

  // Looked up after the change; a failed lookup only leaves the event without a game.
  auto game = *co_await on_db(app.db, [&](db::Connection& c) { return db::build_game(c, *id); });
  std::optional<std::string_view> event_game;
  if (game && *game) event_game = **game;
  co_await app.log(req.username, kActFlag, event_game,
          flag_detail(*id, body->broken, body->pinned, body->note.has_value()));
  co_return http::empty(200);
}

boost::asio::awaitable<Response> list_games(App& app, http::Request& req) {
  auto games = *co_await on_db(app.db, [](db::Connection& c) { return db::list_games(c); });
  if (!games) co_return db_failure(games.error());
  // Games are filtered after the query, so an unlimited token gets the full list and a limited one
  // only the games it allows.
  std::erase_if(*games, [&req](const std::string& g) { return !req.access.allows(g); });
  co_return http::json(core::to_json(*games));
}

boost::asio::awaitable<Response> list_events(App& app, http::Request& req) {
  auto q = http::query<EventsQuery>(req);
  if (!q) co_return std::move(q.error());
  if (q->game)
    if (auto refused = refuse_game(req, *q->game)) co_return std::move(*refused);
  // An absent limit gives 30, and limit=500 gives 200.
  const std::uint32_t limit = std::min(q->limit.value_or(kEventsDefault), kEventsCap);
  const db::GameLimit games = q->game ? nullptr : req.access.games.get();
  auto events =
      *co_await on_db(app.db, [&](db::Connection& c) { return db::recent_events(c, q->game, limit, games); });
  if (!events) co_return db_failure(events.error());
  std::vector<core::EventInfo> out;
  out.reserve(events->size());
  // Strings are moved out of the database rows, since the rows are not used after this loop.
  for (auto& e : *events) {
    out.push_back(core::EventInfo{e.at, std::move(e.who), std::move(e.action), std::move(e.game),
                                  std::move(e.detail)});
  }
  co_return http::json(core::to_json(out));
}

}  // namespace server::api
