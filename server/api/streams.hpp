#pragma once
// Stream endpoints: list, read, history, move, describe, remove. Database-only handlers:
// each holds the db lock for one query at a time and releases it before logging.

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// GET /streams: every stream, or the game's, as StreamInfo records.
boost::asio::awaitable<http::Response> list_streams(App& app, http::Request& req);
// GET /streams/{name}: the stream's StreamInfo, or 404.
boost::asio::awaitable<http::Response> get_stream(App& app, http::Request& req);
// GET /streams/{name}/history: the newest moves first (10 by default, at most 100).
boost::asio::awaitable<http::Response> stream_history(App& app, http::Request& req);
// PUT /streams/{name}: points the stream at a build of its game, logs and announces the move.
boost::asio::awaitable<http::Response> set_stream(App& app, http::Request& req);
// PATCH /streams/{name}: sets (or, when blank, clears) the description on every platform.
boost::asio::awaitable<http::Response> describe_stream(App& app, http::Request& req);
// DELETE /streams/{name}: removes one platform's stream and its history.
boost::asio::awaitable<http::Response> remove_stream(App& app, http::Request& req);

}  // namespace server::api
