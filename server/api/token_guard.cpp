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

boost::asio::awaitable<std::optional<Response>> check_token(App& app, TokenCache& cache, http::Request& req) {
  auto value = req.header(http::bhttp::field::authorization);
  static constexpr std::string_view kScheme = "Bearer ";
  if (value && is_visible_ascii(*value) && value->starts_with(kScheme)) {
    std::string token(value->substr(kScheme.size()));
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
    if (!who) co_return http::text(500, std::move(who.error().message));
    if (*who) {
      if (count) cache.keep(key, (*who)->name, (*who)->expires_at, *count);
      req.username = std::move((*who)->name);
      co_return std::nullopt;
    }
  }
  Response denied = http::text(401, "missing or invalid token");
  denied.headers.emplace_back("WWW-Authenticate", "Bearer");
  co_return denied;
}

}  // namespace

http::Guard token_guard(std::shared_ptr<App> app) {
  auto cache = std::make_shared<TokenCache>(db::watch_tokens(app->db.location()));
  return [app, cache](http::Request& req) { return check_token(*app, *cache, req); };
}

}  // namespace server::api
