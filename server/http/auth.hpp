#pragma once
// The guards: bearer tokens for the API, and the admin session cookie and same-origin check
// for /admin. Each takes the db lock for one lookup and releases it before returning.

#include <memory>
#include <optional>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::http {

inline constexpr const char* kAdminCookie = "zelvo_admin";
inline constexpr const char* kCrossOrigin = "cross-origin request refused";

// Admits a request with a valid "Bearer TOKEN" header and records its user; else 401.
Guard token_guard(std::shared_ptr<App> app);
// Refuses a cross-origin POST under /admin (403), then admits a request whose zelvo_admin
// cookie names a live session of a valid admin token, recording the admin and the session's
// form token; else 303 to sign-in.
Guard admin_guard(std::shared_ptr<App> app);
// The open sign-in routes: refuses a cross-origin POST under /admin (403), admits the rest.
Guard admin_origin_guard();

}  // namespace server::http
