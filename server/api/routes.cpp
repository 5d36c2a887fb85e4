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
  std::string out;
  core::write_json(out, core::Whoami{req.username});
  co_return http::json(std::move(out));
}

boost::asio::awaitable<Response> healthz(App&, Request&) { co_return http::text(200, "ok"); }

}  // namespace

void add_routes(http::Router& r, const std::shared_ptr<App>& app) {
  using Fn = boost::asio::awaitable<Response> (*)(App&, Request&);
  auto bind = [&app](Fn fn) -> http::Handler { return [app, fn](Request& req) { return fn(*app, req); }; };

  const http::RouteOptions api{token_guard(app), http::kApiBodyLimit};
  r.add(verb::get, "/whoami", api, bind(whoami));
  r.add(verb::post, "/have", api, bind(have));
  r.add(verb::get, "/chunks/{hash}", api, bind(get_chunk));
  r.add(verb::put, "/chunks/{hash}", api, bind(put_chunk));
  r.add(verb::get, "/manifests/{id}", api, bind(get_manifest));
  r.add(verb::put, "/manifests/{id}", api, bind(put_manifest));
  r.add(verb::get, "/streams", api, bind(list_streams));
  r.add(verb::get, "/streams/{name}/history", api, bind(stream_history));
  r.add(verb::get, "/streams/{name}", api, bind(get_stream));
  r.add(verb::put, "/streams/{name}", api, bind(set_stream));
  r.add(verb::patch, "/streams/{name}", api, bind(describe_stream));
  r.add(verb::delete_, "/streams/{name}", api, bind(remove_stream));
  r.add(verb::get, "/builds", api, bind(list_builds));
  r.add(verb::patch, "/builds/{id}", api, bind(flag_build));
  r.add(verb::get, "/games", api, bind(list_games));
  r.add(verb::get, "/events", api, bind(list_events));

  const http::RouteOptions open{};
  r.add(verb::get, "/healthz", open, bind(healthz));
  r.add(verb::post, "/login/p4", open, bind(p4_login));
}

}  // namespace server::api
