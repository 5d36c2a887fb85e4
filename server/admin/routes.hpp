#pragma once
// The admin pages' routes: the guarded pages behind the session check, the open sign-in
// routes, and the headers of every reply under /admin. Built once at start-up.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::admin {

// Registers every admin route on r: guarded pages with the admin guard, sign-in open (but
// same-origin for posts), and the security headers for every reply under /admin.
void add_routes(http::Router& r, std::shared_ptr<App> app);

}  // namespace server::admin
