#include "server/api/token_guard.hpp"

#include <algorithm>
#include <string>

#include "core/chunk_hash.hpp"
#include "server/api/token_cache.hpp"
#include "server/blocking.hpp"
#include "server/db/tokens.hpp"

namespace server::api {

namespace {

using http::Response;

// Header values with bytes outside tab and visible ASCII are treated as absent.
bool is_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The token of a "Bearer TOKEN" header, if the request carries one.
std::optional<std::string> bearer_token(const http::Request& req) {
  auto value = req.header(http::bhttp::field::authorization);
  static constexpr std::string_view kScheme = "Bearer ";
  if (value && is_visible_ascii(*value) && value->starts_with(kScheme))
    return std::string(value->substr(kScheme.size()));
  return std::nullopt;
}

Response denied() {
  Response r = http::text(401, "missing or invalid token");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

boost::asio::awaitable<std::optional<Response>> check_token(App& app, TokenCache& cache, http::Request& req) {
  if (auto bearer = bearer_token(req)) {
    std::string token = std::move(*bearer);
    const core::Blake3Digest key = core::blake3(token);
    // Read before the lookup: a change committed after this reading moves the count.
    const auto count = cache.count();
    if (count) {
      if (auto name = cache.find(key, *count)) {
        req.username = std::move(*name);
        co_return std::nullopt;
      }
    }
    auto who = *co_await on_db(app.db, [&token](db::Connection& c) { return db::find_token(c, token); });
    // A busy or broken database is the server's failure, not the client's bad token: a 401
    // would log every user out.
    if (!who) co_return db_failure(who.error());
    if (*who) {
      if (count) cache.keep(key, (*who)->name, (*who)->expires_at, *count);
      req.username = std::move((*who)->name);
      co_return std::nullopt;
    }
  }
  co_return denied();
}

// Looked up every time: the routes behind it are scraped every few seconds, not per chunk.
boost::asio::awaitable<std::optional<Response>> check_admin_token(App& app, http::Request& req) {
  if (auto token = bearer_token(req)) {
    auto who = *co_await on_db(app.db, [&token](db::Connection& c) { return db::find_token(c, *token); });
    if (!who) co_return db_failure(who.error());
    if (*who && (*who)->is_admin) {
      req.username = std::move((*who)->name);
      co_return std::nullopt;
    }
    if (*who) co_return http::text(403, "admin token required");
  }
  co_return denied();
}

}  // namespace

http::Guard token_guard(std::shared_ptr<App> app) {
  auto cache = std::make_shared<TokenCache>(db::watch_tokens(app->db.location()));
  return [app, cache](http::Request& req) { return check_token(*app, *cache, req); };
}

http::Guard admin_token_guard(std::shared_ptr<App> app) {
  return [app](http::Request& req) { return check_admin_token(*app, req); };
}

}  // namespace server::api
