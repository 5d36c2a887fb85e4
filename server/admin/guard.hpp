#pragma once
// The admin pages' guards: the session cookie, looked up on a database worker, and the
// same-origin check for every POST under /admin.

#include <memory>

#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::admin {

inline constexpr const char* kAdminCookie = "zelvo_admin";
inline constexpr const char* kCrossOrigin = "cross-origin request refused";

// Refuses a cross-origin POST under /admin (403), then admits a request whose zelvo_admin
// cookie names a live session of a valid admin token, recording the admin and the session's
// form token; else 303 to sign-in.
http::Guard admin_guard(std::shared_ptr<App> app);
// The open sign-in routes: refuses a cross-origin POST under /admin (403), admits the rest.
http::Guard admin_origin_guard();

}  // namespace server::admin
