/*
 * Routes requests by path segments. add groups handlers under one PathRoute per segment shape.
 * match picks the route with the most literal segments. resolve then runs the fallback or route
 * guard, sets body limits, and yields a handler or a 404/405 reply. Finishers are kept apart and
 * applied by finish. match returns pointers into routes_, so every add must run before any
 * resolve.
 */
#include "server/http/router.hpp"

#include <algorithm>

namespace server::http {

namespace {

// "/a/b/" splits into "a", "b", ""; a trailing or doubled slash gives an empty segment, and "/"
// gives one empty segment. A path not starting with '/' gives none.
void split_path(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty() || path.front() != '/') return;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void Router::add(bhttp::verb method, std::string_view pattern, const RouteOptions& opts, Handler h) {
  std::vector<std::string> segments;
  std::vector<std::string_view> parts;
  split_path(pattern, parts);
  // Capture names are erased to "{}", so "/a/{x}" and "/a/{y}" share one route, keeping the first
  // registration's pattern and options.
  for (auto s : parts)
    segments.emplace_back(s.size() > 1 && s.front() == '{' && s.back() == '}' ? "{}" : std::string(s));
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const PathRoute& r) { return r.segments == segments; });
  if (it == routes_.end()) {
    routes_.push_back(PathRoute{std::string(pattern), std::move(segments), opts, {}});
    it = std::prev(routes_.end());
  }
  // Entries keep registration order; resolve takes the first entry for a method, so a repeated
  // method never replaces the earlier handler.
  it->entries.push_back(Entry{method, std::move(h)});
}

std::uint64_t Router::max_body_limit() const {
  std::uint64_t m = kDefaultBodyLimit;
  for (const auto& r : routes_) m = std::max(m, r.opts.body_limit);
  return m;
}

const Router::PathRoute* Router::match(std::string_view path,
                                       std::vector<std::string_view>& params) const {
  // Every request passes here: the two scratch lists keep their room on the thread.
  thread_local std::vector<std::string_view> parts, caught;
  split_path(path, parts);
  // A literal segment beats a capture, so "/streams/x/history" never reads as a name.
  const PathRoute* best = nullptr;
  // Starting at -1 lets an all-capture route with zero literals still win. Only a strictly larger
  // count replaces the best, so ties keep the earlier route.
  int best_literals = -1;
  for (const auto& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    caught.clear();
    int literals = 0;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      if (r.segments[i] == "{}") {
        // An empty segment, such as one from a trailing slash, never fills a capture.
        ok = !parts[i].empty();
        caught.push_back(parts[i]);
      } else {
        ok = r.segments[i] == parts[i];
        ++literals;
      }
    }
    if (ok && literals > best_literals) {
      best = &r;
      best_literals = literals;
      // params is copied only when a route beats the best so far, and it is cleared below when
      // nothing matched.
      params.assign(caught.begin(), caught.end());
    }
  }
  if (!best) params.clear();
  return best;
}

// Lists each method once in entry order, with HEAD after GET because resolve serves HEAD with GET;
// GET and POST entries give "GET,HEAD,POST".
std::string Router::allow_header(const PathRoute& r) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (out.find(m) != std::string::npos) return;
    if (!out.empty()) out += ',';
    out += m;
  };
  for (const auto& e : r.entries) {
    add(bhttp::to_string(e.method));
    if (e.method == bhttp::verb::get) add("HEAD");
  }
  return out;
}

void Router::add_finisher(std::string prefix, std::function<void(Response&)> f) {
  finishers_.emplace_back(std::move(prefix), std::move(f));
}

void Router::finish(const Request& request, Response& reply) const {
  std::string_view path = request.path();
  // Every finisher whose prefix covers the path runs, in registration order.
  for (const auto& [prefix, f] : finishers_)
    if (path_under(path, prefix)) f(reply);
}

boost::asio::awaitable<Router::Resolved> Router::resolve(Request& request) const {
  Resolved out;
  const PathRoute* route = match(request.path(), request.params);
  if (!route) {
    // Only a page load is sent to sign in: a 303 to any other method reads as success to
    // clients (curl -f), so a mistyped PUT or DELETE must fail plainly.
    const bool page_load = request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
    if (fallback_guard_ && page_load)
      if (auto reply = co_await fallback_guard_(request)) {
        out.reply = std::move(reply);
        co_return out;
      }
    out.reply = empty(404);
    co_return out;
  }
  request.route = route->pattern;
  out.body_limit = route->opts.body_limit;
  request.body_limit = route->opts.body_limit;
  // Whoever can reach the server can send these bodies: they share a small budget of their own.
  if (!route->opts.guard) request.use_anonymous_budget();
  if (route->opts.guard)
    if (auto reply = co_await route->opts.guard(request)) {
      out.reply = std::move(reply);
      co_return out;
    }
  // HEAD looks up the GET entry, while the request itself still reports HEAD.
  auto method = request.method() == bhttp::verb::head ? bhttp::verb::get : request.method();
  for (const auto& e : route->entries)
    if (e.method == method) {
      out.handler = &e.handler;
      co_return out;
    }
  // The route's guard has already passed here, so a method without an entry gets 405 listing what
  // is allowed.
  Response r = empty(405);
  r.headers.emplace_back("Allow", allow_header(*route));
  out.reply = std::move(r);
  co_return out;
}

}  // namespace server::http
