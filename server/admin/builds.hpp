#pragma once
// The builds page (streams and the newest builds, optionally for one game) and its two
// actions: flagging a build and removing a stream. All run behind the admin guard; the
// database work of each is one call under db, released before logging.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "server/app.hpp"
#include "server/db/builds.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// What the builds page shows, read once per request.
struct BuildsView {
  std::optional<std::string> filter;  // the game filter, if any
  std::vector<db::GameStats> games;
  std::vector<core::StreamInfo> streams;
  std::vector<core::BuildInfo> builds;
};

// The flag changes one action word of the flag form asks for.
struct FlagChange {
  std::optional<bool> broken;
  std::optional<bool> pinned;
};

// Returns the change for "broken", "ok", "pin" or "unpin" (exact case), or nothing.
std::optional<FlagChange> flag_change(std::string_view action);

// Returns where an action returns to: the builds page, filtered on game when it is not empty.
// The game is percent-encoded, so any posted text makes a valid header.
std::string builds_location(std::string_view game);

// Returns the builds page's body for view as seen at time now, its forms carrying the
// session's form token csrf.
std::string builds_body(const BuildsView& view, std::int64_t now, std::string_view csrf);

// GET /admin/builds: game filter links, streams, newest builds; database errors leave
// sections empty.
boost::asio::awaitable<http::Response> builds_page(App& app, http::Request& req);
// POST /admin/builds/flag: marks a build broken or good, pins or unpins it, then back.
boost::asio::awaitable<http::Response> flag_build(App& app, http::Request& req);
// POST /admin/streams/remove: deletes one stream pointer (the build stays), then back.
boost::asio::awaitable<http::Response> remove_stream(App& app, http::Request& req);

}  // namespace server::admin
