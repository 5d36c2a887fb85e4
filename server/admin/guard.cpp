/*
 * Builds the admin routes' guards. Both refuse a cross-origin POST under /admin with 403 before
 * any body is read. The session guard then looks up the cookie's session on a database worker and
 * records the admin's name and form token on the request for the handlers; otherwise it redirects
 * to sign-in.
 */
#include "server/admin/guard.hpp"

#include "server/blocking.hpp"
#include "server/db/sessions.hpp"
#include "server/http/cookies.hpp"
#include "server/http/origin.hpp"

namespace server::admin {

namespace {

using http::Response;

// A page of another site (another port or a sibling subdomain passes SameSite) posting to
// the admin pages; refused before anything is read or changed.
std::optional<Response> refuse_cross_origin(const http::Request& req) {
  namespace bhttp = http::bhttp;
  // Only posts under /admin are checked; gets and posts elsewhere pass untouched.
  if (req.method() != bhttp::verb::post || !http::path_under(req.path(), "/admin")) return std::nullopt;
  if (!http::cross_origin(req.header(bhttp::field::origin), req.header(bhttp::field::host),
                          req.header("Sec-Fetch-Site")))
    return std::nullopt;
  return http::text(403, kCrossOrigin);
}

boost::asio::awaitable<std::optional<Response>> check_session(App& app, http::Request& req) {
  if (auto refused = refuse_cross_origin(req)) co_return refused;
  if (auto cookie = http::find_cookie(req.headers(), kAdminCookie)) {
    std::string session(*cookie);
    auto who = *co_await on_db(app.db, [&session](db::Connection& c) { return db::session_admin(c, session); });
    if (who) {
      req.admin_user = std::move(*who);
      req.admin_csrf = db::session_csrf(session);
      co_return std::nullopt;
    }
  }
  // A missing cookie and an unknown or dead session both end at this redirect.
  co_return http::see_other("/admin/login");
}

boost::asio::awaitable<std::optional<Response>> check_origin(http::Request& req) {
  co_return refuse_cross_origin(req);
}

}  // namespace

http::Guard admin_guard(std::shared_ptr<App> app) {
  // The lambda holds its own shared_ptr to the app, keeping the app alive for as long as the
  // router keeps the guard.
  return [app](http::Request& req) { return check_session(*app, req); };
}

http::Guard admin_origin_guard() {
  return [](http::Request& req) { return check_origin(req); };
}

}  // namespace server::admin
