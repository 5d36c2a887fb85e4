/*
 * Registers the admin routes on the router. Each handler is bound to the shared App through a
 * small adapter. The page routes share one guard that checks origin and session, and the sign-in
 * routes share one that checks origin only. A finisher adds the security headers to every reply
 * under /admin.
 */
#include "server/admin/routes.hpp"

#include "server/admin/builds.hpp"
#include "server/admin/dashboard.hpp"
#include "server/admin/gc_page.hpp"
#include "server/admin/page.hpp"
#include "server/admin/sign_in.hpp"
#include "server/admin/tokens.hpp"
#include "server/admin/guard.hpp"

namespace server::admin {

void add_routes(http::Router& r, std::shared_ptr<App> app) {
  using verb = boost::beast::http::verb;
  using Fn = boost::asio::awaitable<http::Response> (*)(App&, http::Request&);
  // The handler captures the shared_ptr by value, so every registered route keeps the App alive;
  // fn is a plain function pointer, so every handler must match Fn exactly.
  auto bind = [&app](Fn fn) -> http::Handler { return [app, fn](http::Request& req) { return fn(*app, req); }; };

  // One guard object shared by every page route below, all with the default body limit.
  const http::RouteOptions guarded{admin_guard(app), http::kDefaultBodyLimit};
  r.add(verb::get, "/admin", guarded, bind(dashboard));
  r.add(verb::get, "/admin/tokens", guarded, bind(tokens_page));
  r.add(verb::post, "/admin/tokens", guarded, bind(create_token));
  r.add(verb::post, "/admin/tokens/revoke", guarded, bind(revoke_token));
  r.add(verb::post, "/admin/tokens/revoke-id", guarded, bind(revoke_token_id));
  r.add(verb::get, "/admin/builds", guarded, bind(builds_page));
  r.add(verb::get, "/admin/builds/{id}", guarded, bind(build_page));
  r.add(verb::post, "/admin/builds/flag", guarded, bind(flag_build));
  r.add(verb::get, "/admin/streams/history", guarded, bind(stream_history_page));
  r.add(verb::post, "/admin/streams/point", guarded, bind(point_stream));
  r.add(verb::post, "/admin/streams/remove", guarded, bind(remove_stream));
  r.add(verb::post, "/admin/gc", guarded, bind(run_gc));

  // Open, but a page of another site may not sign a browser in or out either.
  const http::RouteOptions open{admin_origin_guard(), http::kDefaultBodyLimit};
  r.add(verb::get, "/admin/login", open, bind(login_page));
  r.add(verb::post, "/admin/login", open, bind(login));
  r.add(verb::post, "/admin/logout", open, bind(logout));

  // Every reply under /admin, redirects and refusals included.
  r.add_finisher("/admin", add_security_headers);
}

}  // namespace server::admin
