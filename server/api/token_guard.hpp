#pragma once
// The API's guard: a bearer token, found in the cache of recent lookups or looked up on a
// database worker.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::api {

// Admits a request with a valid "Bearer TOKEN" header and records its user; else 401. A
// database failure is the server's: 500 with its text.
http::Guard token_guard(std::shared_ptr<App> app);
// Admits a request whose bearer token is a valid admin token; 401 for none or an invalid one,
// 403 "admin token required" for another user's.
http::Guard admin_token_guard(std::shared_ptr<App> app);

}  // namespace server::api
