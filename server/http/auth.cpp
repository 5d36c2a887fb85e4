#include "server/http/auth.hpp"

#include <algorithm>

#include "server/db/sessions.hpp"
#include "server/db/tokens.hpp"
#include "server/http/cookies.hpp"
#include "server/http/origin.hpp"

namespace server::http {

namespace {

// Header values with bytes outside tab and visible ASCII are treated as absent.
bool is_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// A page of another site (another port or a sibling subdomain passes SameSite) posting to
// the admin pages; refused before anything is read or changed.
std::optional<Response> refuse_cross_origin(const Request& req) {
  if (req.method() != bhttp::verb::post || !path_under(req.path(), "/admin")) return std::nullopt;
  if (!cross_origin(req.header(bhttp::field::origin), req.header(bhttp::field::host), req.header("Sec-Fetch-Site")))
    return std::nullopt;
  return text(403, kCrossOrigin);
}

}  // namespace

Guard token_guard(std::shared_ptr<App> app) {
  return [app](Request& req) -> std::optional<Response> {
    auto value = req.header(bhttp::field::authorization);
    static constexpr std::string_view kScheme = "Bearer ";
    if (value && is_visible_ascii(*value) && value->starts_with(kScheme)) {
      auto token = value->substr(kScheme.size());
      auto who = app->db.with([&](db::Connection& c) { return db::find_token(c, token); });
      // A busy or broken database is the server's failure, not the client's bad token: a 401
      // would log every user out.
      if (!who) return text(500, std::move(who.error().message));
      if (*who) {
        req.username = std::move((*who)->name);
        return std::nullopt;
      }
    }
    Response denied = text(401, "missing or invalid token");
    denied.headers.emplace_back("WWW-Authenticate", "Bearer");
    return denied;
  };
}

Guard admin_guard(std::shared_ptr<App> app) {
  return [app](Request& req) -> std::optional<Response> {
    if (auto refused = refuse_cross_origin(req)) return refused;
    if (auto cookie = find_cookie(req.headers(), kAdminCookie)) {
      auto who = app->db.with([&](db::Connection& c) { return db::session_admin(c, *cookie); });
      if (who) {
        req.admin_user = std::move(*who);
        req.admin_csrf = db::session_csrf(*cookie);
        return std::nullopt;
      }
    }
    return see_other("/admin/login");
  };
}

Guard admin_origin_guard() {
  return [](Request& req) { return refuse_cross_origin(req); };
}

}  // namespace server::http
