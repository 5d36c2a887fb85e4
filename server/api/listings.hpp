#pragma once
// Build, game and event listings, and build flags. Database-only handlers: each holds the db
// lock for one query at a time and releases it before logging.

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// GET /builds: the newest builds matching the filters (100 by default, no cap).
boost::asio::awaitable<http::Response> list_builds(App& app, http::Request& req);
// PATCH /builds/{id}: sets the given flags and note, and logs the change.
boost::asio::awaitable<http::Response> flag_build(App& app, http::Request& req);
// GET /games: every game with a build or a stream, as a JSON array of names.
boost::asio::awaitable<http::Response> list_games(App& app, http::Request& req);
// GET /events: the newest events, optionally of one game (30 by default, at most 200).
boost::asio::awaitable<http::Response> list_events(App& app, http::Request& req);

}  // namespace server::api
