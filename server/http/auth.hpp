#pragma once
// The two guards: bearer tokens for the API and the admin sign-in cookie for /admin.
// Each takes the db lock for one token lookup and releases it before returning.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::http {

inline constexpr const char* kAdminCookie = "zelvo_admin";

// Admits a request with a valid "Bearer TOKEN" header and records its user; else 401.
Guard token_guard(std::shared_ptr<App> app);
// Admits a request whose zelvo_admin cookie holds a valid admin token; else 303 to sign-in.
Guard admin_guard(std::shared_ptr<App> app);

}  // namespace server::http
