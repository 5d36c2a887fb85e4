#pragma once
// The whole route table of the server, composed in one place.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server {

// The API, the admin pages, and the admin sign-in guard in front of every path no route knows.
// GET /metrics among them, for admin tokens.
http::Router routes(std::shared_ptr<App> app);

// The metrics listener's table: GET /metrics, open to whoever can reach the listener.
http::Router metrics_routes(std::shared_ptr<App> app);

}  // namespace server
