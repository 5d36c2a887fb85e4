#pragma once
// Router: maps method and path to a handler, with a guard and a body limit per route.
// Built once at start-up and read concurrently afterwards (no mutation after build).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message.hpp"

namespace server::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Runs before the handler; returns the reply that ends the request, or nothing to go on.
using Guard = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

// True when path is prefix itself or lies under it ("/admin", "/admin/x"; not "/adminx").
inline bool path_under(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

inline constexpr std::uint64_t kDefaultBodyLimit = 2097152;   // 2 MiB
inline constexpr std::uint64_t kApiBodyLimit = 268435456;     // 256 MiB

struct RouteOptions {
  Guard guard;  // empty = open
  std::uint64_t body_limit = kDefaultBodyLimit;
};

class Router {
 public:
  // Registers a handler; patterns are "/a/{x}/b", a {x} matching one non-empty segment.
  void add(bhttp::verb method, std::string_view pattern, const RouteOptions& opts, Handler h);
  // The guard for GET and HEAD of paths no route matches (other methods get 404); what it
  // lets through gets 404 too.
  void set_fallback(Guard guard) { fallback_guard_ = std::move(guard); }
  // Runs f on every reply to a path that is prefix or lies under it, whoever made the reply
  // (guard, handler, 404, 405 or an escaped exception), just before it is written.
  void add_finisher(std::string prefix, std::function<void(Response&)> f);
  // Applies the finishers that cover the request's path to its reply.
  void finish(const Request& request, Response& reply) const;

  // The largest body limit of any route: what the header reader must let through.
  std::uint64_t max_body_limit() const;

  struct Resolved {
    const Handler* handler = nullptr;  // null: the reply below ends the request
    std::optional<Response> reply;
    std::uint64_t body_limit = kDefaultBodyLimit;
  };
  // Matches the request, runs the guard, and picks the handler (HEAD served by GET).
  // Fills request.params and request.route on a match.
  boost::asio::awaitable<Resolved> resolve(Request& request) const;

 private:
  struct Entry {
    bhttp::verb method;
    Handler handler;
  };
  struct PathRoute {
    std::string pattern;                // as registered, names of captures included
    std::vector<std::string> segments;  // "{}" for a capture
    RouteOptions opts;
    std::vector<Entry> entries;
  };
  const PathRoute* match(std::string_view path, std::vector<std::string_view>& params) const;
  static std::string allow_header(const PathRoute& r);

  std::vector<PathRoute> routes_;
  Guard fallback_guard_;
  std::vector<std::pair<std::string, std::function<void(Response&)>>> finishers_;
};

}  // namespace server::http
