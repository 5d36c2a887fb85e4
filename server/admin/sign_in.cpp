#include "server/admin/sign_in.hpp"

#include <optional>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/admin/page.hpp"
#include "server/api/activity.hpp"
#include "server/db/tokens.hpp"
#include "server/http/auth.hpp"
#include "server/http/cookies.hpp"
#include "server/http/extract.hpp"

namespace server::admin {

using http::Response;

std::string sign_in_cookie(std::string_view token) {
  return std::string(http::kAdminCookie) + "=" + std::string(token) + "; HttpOnly; SameSite=Strict; Path=/admin";
}

std::string sign_out_cookie() {
  return std::string(http::kAdminCookie) + "=; Path=/admin; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
}

boost::asio::awaitable<Response> login_page(App&, http::Request& req) {
  std::optional<std::string> err;
  core::FormReader q;
  q.optional("err", err);
  if (auto ok = q.read(req.query()); !ok) co_return http::query_rejection(ok.error());
  std::string body = "<h1>zelvo admin</h1>\n";
  if (err) body += "<p class=err>not a valid admin token</p>\n";
  body +=
      "<form method=post action=/admin/login class=card>\n<label>admin token</label>\n"
      "<input type=password name=token autofocus>\n<button>sign in</button>\n</form>";
  co_return page("sign in", std::nullopt, body);
}

boost::asio::awaitable<Response> login(App& app, http::Request& req) {
  auto raw = co_await http::form_body(req);
  if (!raw) co_return std::move(raw.error());
  std::string posted;
  core::FormReader form;
  form.required("token", posted);
  if (auto ok = form.read(*raw); !ok) co_return http::form_rejection(ok.error());

  // Pasted tokens often carry a newline or spaces; the cookie holds the bare token.
  std::string token(core::trim_white_space(posted));
  auto who = app.db.with([&](db::Connection& c) { return db::token_ident(c, token); });
  // Unknown, revoked, expired and non-admin tokens all look the same to the visitor.
  if (!who || !who->is_admin) co_return http::see_other("/admin/login?err=1");
  app.log(who->name, kActLogin, std::nullopt, kDetailAdminSignIn);
  Response r = http::see_other("/admin");
  r.headers.emplace_back("Set-Cookie", sign_in_cookie(token));
  co_return r;
}

boost::asio::awaitable<Response> logout(App&, http::Request& req) {
  Response r = http::see_other("/admin/login");
  if (http::find_cookie(req.headers(), http::kAdminCookie))
    r.headers.emplace_back("Set-Cookie", sign_out_cookie());
  co_return r;
}

}  // namespace server::admin
