#pragma once
// Chunk transfer: which chunks are missing, upload one, download one. All file work runs
// on the blocking pool; none of these touch the database.

#include <memory>

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// POST /have: the 16-byte hashes of the body that the store lacks, in request order.
boost::asio::awaitable<http::Response> have(App& app, http::Request& req);
// PUT /chunks/{hash}: stores the body once it hashes to the path's hash.
boost::asio::awaitable<http::Response> put_chunk(App& app, http::Request& req);
// GET /chunks/{hash}: the chunk's bytes, verified on the way out.
boost::asio::awaitable<http::Response> get_chunk(App& app, http::Request& req);

}  // namespace server::api
