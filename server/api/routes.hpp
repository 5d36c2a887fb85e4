#pragma once

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::api {

// Builds the whole HTTP application: the token-protected API, the open routes and the
// admin sign-in guard in front of every path no route knows.
http::Router router(std::shared_ptr<App> app);

}  // namespace server::api
