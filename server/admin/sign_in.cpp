#include "server/admin/sign_in.hpp"

#include <algorithm>
#include <optional>

#include <boost/beast/core/string.hpp>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/admin/page.hpp"
#include "server/activity/texts.hpp"
#include "server/db/sessions.hpp"
#include "server/db/tokens.hpp"
#include "server/admin/guard.hpp"
#include "server/http/cookies.hpp"
#include "server/http/extract.hpp"
#include "server/http/client_address.hpp"
#include "server/blocking.hpp"

namespace server::admin {

using http::Response;

std::string sign_in_cookie(std::string_view session_id, bool secure) {
  std::string c = std::string(kAdminCookie) + "=" + std::string(session_id);
  c += "; HttpOnly; SameSite=Strict; Path=/admin";
  if (secure) c += "; Secure";
  return c;
}

std::string sign_out_cookie(bool secure) {
  std::string c = std::string(kAdminCookie) + "=; Path=/admin; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  if (secure) c += "; Secure";
  return c;
}

bool secure_cookie(const http::Request& req, const AdminOptions& opts) {
  if (opts.secure_cookies) return true;
  const auto peer = http::unmapped(req.remote_address);
  // Anyone else could claim TLS with the header; only the proxies in front know.
  if (std::find(opts.trusted_proxies.begin(), opts.trusted_proxies.end(), peer) == opts.trusted_proxies.end())
    return false;
  auto proto = req.header("X-Forwarded-Proto");
  return proto && boost::beast::iequals(core::trim_white_space(*proto), "https");
}

boost::asio::awaitable<Response> login_page(App&, http::Request& req) {
  std::optional<std::string> err, revoked;
  core::FormReader q;
  q.optional("err", err).optional("revoked", revoked);
  if (auto ok = q.read(req.query()); !ok) co_return http::query_rejection(ok.error());
  std::string body = "<h1>zelvo admin</h1>\n";
  if (err) body += "<p class=err>not a valid admin token</p>\n";
  if (revoked) body += "<p class=err>signed out: you revoked the token this browser signed in with</p>\n";
  body +=
      "<form method=post action=/admin/login class=card>\n<label for=token>admin token</label>\n"
      "<input type=password name=token id=token autofocus>\n<button>sign in</button>\n</form>";
  co_return page("sign in", std::nullopt, body);
}

boost::asio::awaitable<Response> login(App& app, http::Request& req) {
  auto raw = co_await http::form_body(req);
  if (!raw) co_return std::move(raw.error());
  std::string posted;
  core::FormReader form;
  form.required("token", posted);
  if (auto ok = form.read(*raw); !ok) co_return http::form_rejection(ok.error());

  // Pasted tokens often carry a newline or spaces; what counts is the bare token.
  std::string token(core::trim_white_space(posted));
  auto who = *co_await on_db(app.db, [&](db::Connection& c) { return db::token_ident(c, token); });
  // Unknown, revoked, expired and non-admin tokens all look the same to the visitor.
  if (!who || !who->is_admin) co_return http::see_other("/admin/login?err=1");
  auto session = *co_await on_db(app.db, [&](db::Connection& c) {
    // Sign-ins are rare, so this is where sessions that ran out are dropped; a failure here
    // only leaves dead rows behind.
    static_cast<void>(db::prune_sessions(c));
    return db::create_session(c, who->id, app.admin.session_secs);
  });
  if (!session) co_return err_page(db::public_text(session.error()));
  co_await app.log(who->name, kActLogin, std::nullopt, kDetailAdminSignIn);
  Response r = http::see_other("/admin");
  r.headers.emplace_back("Set-Cookie", sign_in_cookie(*session, secure_cookie(req, app.admin)));
  co_return r;
}

boost::asio::awaitable<Response> logout(App& app, http::Request& req) {
  auto cookie = http::find_cookie(req.headers(), kAdminCookie);
  if (!cookie) co_return http::see_other("/admin/login");
  auto ended = *co_await on_db(app.db, [&](db::Connection& c) { return db::end_session(c, *cookie); });
  // The browser forgets the cookie either way; the page says when the session may live on.
  Response r = ended ? http::see_other("/admin/login") : err_page("signing out: " + db::public_text(ended.error()));
  r.headers.emplace_back("Set-Cookie", sign_out_cookie(secure_cookie(req, app.admin)));
  co_return r;
}

}  // namespace server::admin
