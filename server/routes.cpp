/*
 * Builds the server's two route tables from one App. The main table gets the API routes, the admin
 * routes and a token-guarded GET /metrics, and the admin guard as its fallback. The metrics
 * listener's table has only an unguarded GET /metrics. Both use the same handler.
 */
#include "server/routes.hpp"

#include "server/admin/guard.hpp"
#include "server/admin/routes.hpp"
#include "server/api/routes.hpp"
#include "server/api/token_guard.hpp"
#include "server/blocking.hpp"

namespace server {

namespace {

using verb = boost::beast::http::verb;

// Each call makes a new handler that holds a shared_ptr to the App, so the App outlives every
// router holding it.
http::Handler metrics_page(const std::shared_ptr<App>& app) {
  return [app](http::Request&) -> boost::asio::awaitable<http::Response> {
    // Off the event loop: the process figures list /proc/self/fd, one entry per connection.
    auto render = [app] {
      http::Response r;
      r.content_type = metrics::kContentType;
      r.body = app->metrics.render();
      return r;
    };
    co_return co_await blocking(app->pool, std::move(render));
  };
}

}  // namespace

http::Router routes(std::shared_ptr<App> app) {
  http::Router r;
  // Both the API routes and /metrics are guarded from this one set of guards.
  auto guards = api::token_guards(app);
  api::add_routes(r, app, guards.api);
  admin::add_routes(r, app);
  r.add(verb::get, "/metrics", http::RouteOptions{guards.admin}, metrics_page(app));
  r.set_fallback(admin::admin_guard(app));
  return r;
}

http::Router metrics_routes(std::shared_ptr<App> app) {
  http::Router r;
  r.add(verb::get, "/metrics", http::RouteOptions{}, metrics_page(app));
  return r;
}

}  // namespace server
