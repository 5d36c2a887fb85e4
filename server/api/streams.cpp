/*
 * Handlers for reading, listing, moving, describing and removing named streams. Each one reads its
 * path name and query or JSON body, checks names and the caller's game access, runs one database
 * call through on_db, and maps the result. A database error gives db_failure, a false or empty
 * result gives 404, and success gives JSON or an empty 200. Successful changes are logged through
 * app.log, and a stream move also announces itself through app.notify.
 */
#include "server/api/streams.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/activity/texts.hpp"
#include "server/api/query_records.hpp"
#include "server/api/token_guard.hpp"
#include "server/api/validate.hpp"
#include "server/db/builds.hpp"
#include "server/db/streams.hpp"
#include "server/http/extract.hpp"
#include "server/blocking.hpp"

namespace server::api {

using http::Response;

namespace {

// Entries returned by stream_history when the query has no limit.
constexpr std::uint32_t kHistoryDefault = 10;
// Upper bound on any requested limit.
constexpr std::uint32_t kHistoryCap = 100;

// The 404 of a read or removal: "no stream \"NAME\" for GAME/PLATFORM".
Response no_stream(std::string_view name, std::string_view game, std::string_view platform) {
  std::string s = "no stream " + core::quote(name) + " for ";
  s += game;
  s += '/';
  s += platform;
  return http::text(404, std::move(s));
}

}  // namespace

boost::asio::awaitable<Response> list_streams(App& app, http::Request& req) {
  auto filter = http::query<StreamsFilter>(req);
  if (!filter) co_return std::move(filter.error());
  if (filter->game)
    if (auto refused = refuse_game(req, *filter->game)) co_return std::move(*refused);
  // A named game has already passed refuse_game, so no further limit is passed. Without a filter,
  // the token's game list is passed and narrows the listing; it may be null.
  const db::GameLimit games = filter->game ? nullptr : req.access.games.get();
  auto streams =
      *co_await on_db(app.db, [&](db::Connection& c) { return db::list_streams(c, filter->game, games); });
  if (!streams) co_return db_failure(streams.error());
  co_return http::json(core::to_json(*streams));
}

boost::asio::awaitable<Response> get_stream(App& app, http::Request& req) {
  auto name = http::path_param(req, 0);
  if (!name) co_return std::move(name.error());
  auto key = http::query<StreamKey>(req);
  if (!key) co_return std::move(key.error());
  if (auto refused = refuse_game(req, key->game)) co_return std::move(*refused);
  auto stream = *co_await on_db(app.db,
      [&](db::Connection& c) { return db::get_stream(c, key->game, *name, key->platform); });
  if (!stream) co_return db_failure(stream.error());
  // The outer expected carries database failure, and the inner optional is empty when no such
  // stream exists.
  if (!*stream) co_return no_stream(*name, key->game, key->platform);
  co_return http::json(core::to_json(**stream));
}

boost::asio::awaitable<Response> stream_history(App& app, http::Request& req) {
  auto name = http::path_param(req, 0);
  if (!name) co_return std::move(name.error());
  auto key = http::query<StreamHistoryKey>(req);
  if (!key) co_return std::move(key.error());
  if (auto refused = refuse_game(req, key->game)) co_return std::move(*refused);
  // With no limit the value is 10. A limit of 500 is cut to 100, and a limit of 0 stays 0.
  const std::uint32_t limit = std::min(key->limit.value_or(kHistoryDefault), kHistoryCap);
  auto moves = *co_await on_db(app.db, [&](db::Connection& c) {
    return db::stream_history(c, key->game, *name, key->platform, limit);
  });
  if (!moves) co_return db_failure(moves.error());
  co_return http::json(core::to_json(*moves));
}

boost::asio::awaitable<Response> set_stream(App& app, http::Request& req) {
  auto name = http::path_param(req, 0);
  if (!name) co_return std::move(name.error());
  auto body = co_await http::json_body<core::SetStream>(req);
  if (!body) co_return std::move(body.error());
  // The body is parsed before the names are checked, so a malformed body is reported first. Game
  // access is checked last, after every field is known to be well formed.
  if (auto bad = check_name(*name, "stream name")) co_return std::move(*bad);
  if (auto bad = check_name(body->game, "game")) co_return std::move(*bad);
  if (auto bad = check_name(body->platform, "platform")) co_return std::move(*bad);
  auto id = parse_hash(body->build_id);
  if (!id) co_return std::move(id.error());
  if (auto refused = refuse_game(req, body->game)) co_return std::move(*refused);

  auto moved = *co_await on_db(app.db, [&](db::Connection& c) {
    return db::set_stream(c, body->game, *name, body->platform, *id);
  });
  if (!moved) co_return db_failure(moved.error());
  // false means the database found no build with this id for the game, so the stream was not
  // moved.
  if (!*moved)
    co_return http::text(404, "no build " + id->to_hex() + " for game " + core::quote(body->game));

  // The move is logged before the version lookup, so a failing lookup cannot lose the log entry.
  co_await app.log(req.username, kActStream, body->game, stream_detail(*name, body->platform, *id));
  // The announcement names the build by version; a failed lookup falls back to the id.
  auto version = *co_await on_db(app.db, [&](db::Connection& c) { return db::build_version(c, *id); });
  std::optional<std::string_view> label_version;
  // Set only when the lookup succeeded and found a version. Otherwise stream_label receives
  // nullopt and names the build by its id.
  if (version && *version) label_version = **version;
  app.notify(stream_message(req.username, body->game, *name, body->platform,
                            stream_label(label_version, *id)));
  co_return http::empty(200);
}

boost::asio::awaitable<Response> describe_stream(App& app, http::Request& req) {
  auto name = http::path_param(req, 0);
  if (!name) co_return std::move(name.error());
  auto body = co_await http::json_body<core::DescribeStream>(req);
  if (!body) co_return std::move(body.error());
  if (auto bad = check_name(body->game, "game")) co_return std::move(*bad);
  // Judged as stored: the description is kept trimmed.
  if (auto bad = check_text(core::trim_white_space(body->description), "description", kMaxDescriptionBytes))
    co_return std::move(*bad);
  if (auto refused = refuse_game(req, body->game)) co_return std::move(*refused);

  auto changed = *co_await on_db(app.db, [&](db::Connection& c) {
    return db::describe_stream(c, body->game, *name, body->description);
  });
  if (!changed) co_return db_failure(changed.error());
  // The same 404 covers an unknown game and an unknown stream name, because describe_stream
  // reports only whether a row changed.
  if (!*changed)
    co_return http::text(404, "no stream " + core::quote(*name) + " for game " + core::quote(body->game));
  co_await app.log(req.username, kActStream, body->game, describe_detail(*name));
  co_return http::empty(200);
}

boost::asio::awaitable<Response> remove_stream(App& app, http::Request& req) {
  auto name = http::path_param(req, 0);
  if (!name) co_return std::move(name.error());
  auto key = http::query<StreamKey>(req);
  if (!key) co_return std::move(key.error());
  if (auto refused = refuse_game(req, key->game)) co_return std::move(*refused);
  auto removed = *co_await on_db(app.db,
      [&](db::Connection& c) { return db::remove_stream(c, key->game, *name, key->platform); });
  if (!removed) co_return db_failure(removed.error());
  // Removal is logged only when a stream was actually removed; a miss returns 404 with nothing
  // logged.
  if (!*removed) co_return no_stream(*name, key->game, key->platform);
  co_await app.log(req.username, kActStream, key->game, stream_removed_detail(*name, key->platform));
  co_return http::empty(200);
}

}  // namespace server::api
