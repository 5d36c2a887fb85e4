#pragma once
// The admin pages' routes: the guarded pages behind the sign-in cookie check, and the
// open sign-in routes. Built once at start-up.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::admin {

// Registers every admin route on r: guarded pages with the admin guard, sign-in open.
void add_routes(http::Router& r, std::shared_ptr<App> app);

}  // namespace server::admin
