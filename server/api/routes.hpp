#pragma once

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::api {

// Adds the token-protected API and its open routes (health, Perforce sign-in).
void add_routes(http::Router& r, const std::shared_ptr<App>& app, const http::Guard& token_guard);

}  // namespace server::api
