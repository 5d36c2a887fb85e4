#pragma once
// Manifest upload (which registers a build) and download. File work runs on the blocking
// pool; the db lock is taken inside the worker only around each database call.

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// PUT /manifests/{id}?game=&platform=[&version=&rev=&config=]: verify, store, register, announce.
boost::asio::awaitable<http::Response> put_manifest(App& app, http::Request& req);
// GET /manifests/{id}: the manifest's bytes, verified; records a "fetch" event.
boost::asio::awaitable<http::Response> get_manifest(App& app, http::Request& req);

}  // namespace server::api
