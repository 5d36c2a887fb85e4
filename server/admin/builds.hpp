#pragma once
// The builds page (streams and the newest builds, optionally for one game) and its two
// actions: flagging a build and removing a stream. All run behind the admin guard; the
// database work of each is one call under db, released before logging.

#include <cstdint>
#include <map>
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
  std::map<std::string, std::optional<std::string>> versions;  // of the streams' builds, by hex id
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

// What one build's page shows.
struct BuildView {
  core::BuildInfo build;
  std::vector<core::StreamInfo> streams;       // streams pointing at it
  std::vector<core::StreamHistoryInfo> moves;  // history rows naming it, newest first
};

// What a stream's history page shows.
struct HistoryView {
  std::string game, name, platform;
  std::optional<core::StreamInfo> current;  // nothing once the stream is removed
  std::vector<core::StreamHistoryInfo> moves;
  std::map<std::string, std::optional<std::string>> versions;  // builds that still exist, by hex id
};

// Rows of history a page lists.
inline constexpr std::uint32_t kHistoryRows = 100;

// Returns "game=G&name=N&platform=P", each value percent-encoded.
std::string stream_query(std::string_view game, std::string_view name, std::string_view platform);
// Returns the stream's history page.
std::string history_location(std::string_view game, std::string_view name, std::string_view platform);

// Returns the body of one build's page: figures, flags, streams and history naming it.
std::string build_body(const BuildView& view, std::int64_t now, std::string_view csrf);
// Returns the body of a stream's history page: "point here" on each earlier build that exists.
std::string history_body(const HistoryView& view, std::int64_t now, std::string_view csrf);

// Returns the builds page's body for view as seen at time now, its forms carrying the
// session's form token csrf.
std::string builds_body(const BuildsView& view, std::int64_t now, std::string_view csrf);

// GET /admin/builds: game filter links, streams, newest builds; database errors leave
// sections empty.
boost::asio::awaitable<http::Response> builds_page(App& app, http::Request& req);
// POST /admin/builds/flag: marks a build broken or good, pins or unpins it, then back (to
// the build's page with back=build).
boost::asio::awaitable<http::Response> flag_build(App& app, http::Request& req);
// POST /admin/streams/remove: asks first; with confirm, deletes one stream pointer (the
// build stays), then back.
boost::asio::awaitable<http::Response> remove_stream(App& app, http::Request& req);
// GET /admin/builds/{id}: one build's page.
boost::asio::awaitable<http::Response> build_page(App& app, http::Request& req);
// GET /admin/streams/history?game=&name=&platform=: a stream's moves.
boost::asio::awaitable<http::Response> stream_history_page(App& app, http::Request& req);
// POST /admin/streams/point: asks first; with confirm, moves the stream to an earlier build
// as PUT /streams does (history row, event, announcement), then back to its history.
boost::asio::awaitable<http::Response> point_stream(App& app, http::Request& req);

}  // namespace server::admin
