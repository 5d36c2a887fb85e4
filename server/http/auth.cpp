#include "server/http/auth.hpp"

#include <algorithm>

#include "server/db/tokens.hpp"
#include "server/http/cookies.hpp"

namespace server::http {

namespace {

// Header values with bytes outside tab and visible ASCII are treated as absent.
bool is_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

}  // namespace

Guard token_guard(std::shared_ptr<App> app) {
  return [app](Request& req) -> std::optional<Response> {
    auto value = req.header(bhttp::field::authorization);
    static constexpr std::string_view kScheme = "Bearer ";
    if (value && is_visible_ascii(*value) && value->starts_with(kScheme)) {
      auto token = value->substr(kScheme.size());
      auto who = app->db.with([&](db::Connection& c) { return db::token_ident(c, token); });
      if (who) {
        req.username = std::move(who->name);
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
    if (auto cookie = find_cookie(req.headers(), kAdminCookie)) {
      auto who = app->db.with([&](db::Connection& c) { return db::token_ident(c, *cookie); });
      if (who && who->is_admin) {
        req.admin_user = std::move(who->name);
        return std::nullopt;
      }
    }
    return see_other("/admin/login");
  };
}

}  // namespace server::http
