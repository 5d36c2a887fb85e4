/*
 * Builds the API route table. Each token-guarded route is wrapped by bind, which checks the
 * caller's role before the handler runs and so before any body is read. The two open routes,
 * health and Perforce login, get default options and call their handler directly. Every handler
 * receives the shared App through a shared_ptr copied into its closure.
 */
#include "server/api/routes.hpp"

#include "core/api.hpp"
#include "server/api/chunks.hpp"
#include "server/api/listings.hpp"
#include "server/api/manifests.hpp"
#include "server/api/p4_login.hpp"
#include "server/api/streams.hpp"
#include "server/api/token_guard.hpp"

namespace server::api {

using http::Request;
using http::Response;
using verb = boost::beast::http::verb;

namespace {

boost::asio::awaitable<Response> whoami(App&, Request& req) {
  core::Whoami who{req.username, std::string(core::role_name(req.access.role)), std::nullopt};
  // games is copied only when the token's access carries a game list; otherwise the reply keeps
  // std::nullopt.
  if (req.access.games) who.games = *req.access.games;
  std::string out;
  core::write_json(out, who);
  co_return http::json(std::move(out));
}

boost::asio::awaitable<Response> healthz(App&, Request&) { co_return http::text(200, "ok"); }

// A coroutine that only returns its argument. The bound lambda must return an awaitable from both
// branches, so a refusal built synchronously is wrapped here.
boost::asio::awaitable<Response> refused_reply(Response r) { co_return r; }

}  // namespace

void add_routes(http::Router& r, const std::shared_ptr<App>& app, const http::Guard& token_guard) {
  using Fn = boost::asio::awaitable<Response> (*)(App&, Request&);
  using core::Role;
  // Each route names the least role that may use it; the check runs before the body is read.
  auto bind = [&app](Role needed, Fn fn) -> http::Handler {
    // The closure copies app, the shared_ptr, so the App outlives the call to add_routes for as
    // long as the router keeps the handler.
    return [app, needed, fn](Request& req) -> boost::asio::awaitable<Response> {
      if (auto refused = refuse_role(req, needed)) return refused_reply(std::move(*refused));
      return fn(*app, req);
    };
  };

  // Every guarded route shares these options: the token guard plus the API body limit.
  const http::RouteOptions api{token_guard, http::kApiBodyLimit};
  r.add(verb::get, "/whoami", api, bind(Role::read, whoami));
  r.add(verb::post, "/have", api, bind(Role::read, have));
  r.add(verb::get, "/chunks/{hash}", api, bind(Role::read, get_chunk));
  r.add(verb::put, "/chunks/{hash}", api, bind(Role::push, put_chunk));
  r.add(verb::get, "/manifests/{id}", api, bind(Role::read, get_manifest));
  r.add(verb::put, "/manifests/{id}", api, bind(Role::push, put_manifest));
  r.add(verb::get, "/streams", api, bind(Role::read, list_streams));
  r.add(verb::get, "/streams/{name}/history", api, bind(Role::read, stream_history));
  r.add(verb::get, "/streams/{name}", api, bind(Role::read, get_stream));
  r.add(verb::put, "/streams/{name}", api, bind(Role::push, set_stream));
  r.add(verb::patch, "/streams/{name}", api, bind(Role::push, describe_stream));
  r.add(verb::delete_, "/streams/{name}", api, bind(Role::admin, remove_stream));
  r.add(verb::get, "/builds", api, bind(Role::read, list_builds));
  r.add(verb::patch, "/builds/{id}", api, bind(Role::push, flag_build));
  r.add(verb::get, "/games", api, bind(Role::read, list_games));
  r.add(verb::get, "/events", api, bind(Role::read, list_events));

  // Default RouteOptions carry neither the token guard nor the API body limit given above.
  const http::RouteOptions open{};
  auto bind_open = [&app](Fn fn) -> http::Handler { return [app, fn](Request& req) { return fn(*app, req); }; };
  r.add(verb::get, "/healthz", open, bind_open(healthz));
  r.add(verb::post, "/login/p4", open, bind_open(p4_login));
}

}  // namespace server::api
