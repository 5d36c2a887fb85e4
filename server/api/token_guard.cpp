#include "server/api/token_guard.hpp"

#include <algorithm>
#include <string>

#include "core/chunk_hash.hpp"
#include "core/format.hpp"
#include "server/api/last_use.hpp"
#include "server/api/token_cache.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/db/tokens.hpp"

namespace server::api {

namespace {

using http::Response;
using Holder = TokenCache::Holder;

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

std::shared_ptr<const Holder> holder_of(db::TokenIdent who) {
  auto h = std::make_shared<Holder>();
  h->name = std::move(who.name);
  h->id = who.id;
  h->access.role = who.role;
  if (who.games) h->access.games = std::make_shared<const std::vector<std::string>>(std::move(*who.games));
  return h;
}

// Everything a guard shares: the cache, and when each token's use was last written.
struct TokenState {
  explicit TokenState(const std::shared_ptr<App>& app) : cache(db::watch_tokens(app->db.location())) {}
  TokenCache cache;
  LastUse last_use;
};

// Writes the use on a database worker without waiting for it: the request goes on at once.
void note_use(App& app, TokenState& state, std::int64_t id) {
  if (!state.last_use.due(id, std::chrono::steady_clock::now())) return;
  app.db.submit([&app, id](db::Connection& c) {
    // A failed write only leaves the last use older than it is.
    if (auto written = db::touch_token(c, id); written && *written) ++app.metrics.token_uses_recorded;
  });
}

// The request's holder, or the reply that ends it (401, or 500 for a database failure).
boost::asio::awaitable<std::expected<std::shared_ptr<const Holder>, Response>> identify(
    App& app, TokenState& state, const http::Request& req, bool use_cache) {
  auto bearer = bearer_token(req);
  if (!bearer) co_return std::unexpected(denied());
  std::string token = std::move(*bearer);
  const core::Blake3Digest key = core::blake3(token);
  // Read before the lookup: a change committed after this reading moves the count.
  const auto count = use_cache ? state.cache.count() : std::nullopt;
  if (count)
    if (auto held = state.cache.find(key, *count)) co_return held;
  auto who = *co_await on_db(app.db, [&token](db::Connection& c) { return db::find_token(c, token); });
  // A busy or broken database is the server's failure, not the client's bad token: a 401
  // would log every user out.
  if (!who) co_return std::unexpected(db_failure(who.error()));
  if (!*who) co_return std::unexpected(denied());
  const auto expires_at = (*who)->expires_at;
  auto held = holder_of(std::move(**who));
  if (count) state.cache.keep(key, held, expires_at, *count);
  co_return held;
}

void admit(App& app, TokenState& state, http::Request& req, const Holder& held) {
  req.username = held.name;
  req.access = held.access;
  note_use(app, state, held.id);
}

boost::asio::awaitable<std::optional<Response>> check_token(App& app, TokenState& state, http::Request& req) {
  auto held = co_await identify(app, state, req, true);
  if (!held) co_return std::move(held.error());
  admit(app, state, req, **held);
  co_return std::nullopt;
}

// Looked up every time: the routes behind it are scraped every few seconds, not per chunk.
boost::asio::awaitable<std::optional<Response>> check_admin_token(App& app, TokenState& state, http::Request& req) {
  auto held = co_await identify(app, state, req, false);
  if (!held) co_return std::move(held.error());
  admit(app, state, req, **held);
  co_return refuse_role(req, core::Role::admin);
}

}  // namespace

std::optional<Response> refuse_role(const http::Request& req, core::Role needed) {
  if (req.access.may(needed)) return std::nullopt;
  std::string text = "token role ";
  text += core::role_name(req.access.role);
  text += " may not ";
  text += http::bhttp::to_string(req.method());
  text += ' ';
  text += req.route.empty() ? req.path() : req.route;
  return http::text(403, std::move(text));
}

std::optional<Response> refuse_game(const http::Request& req, std::string_view game) {
  if (req.access.allows(game)) return std::nullopt;
  // A refused name that is not a valid one is quoted, so the reply shows it faithfully.
  const bool plain = !check_name(game, "game").has_value();
  return http::text(403, "token not allowed for game " + (plain ? std::string(game) : core::quote(game)));
}

http::Guard token_guard(std::shared_ptr<App> app) {
  auto state = std::make_shared<TokenState>(app);
  return [app, state](http::Request& req) { return check_token(*app, *state, req); };
}

http::Guard admin_token_guard(std::shared_ptr<App> app) {
  auto state = std::make_shared<TokenState>(app);
  return [app, state](http::Request& req) { return check_admin_token(*app, *state, req); };
}

}  // namespace server::api
