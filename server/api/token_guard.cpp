#include "server/api/token_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

// Writes last uses on a thread and connection of its own, so a write waiting for a lock held
// elsewhere (a `token` or `gc` command) never takes a worker from the requests.
class UseWriter {
 public:
  UseWriter(db::Location where, metrics::Metrics& metrics)
      : where_(std::move(where)), metrics_(metrics), thread_([this] { run(); }) {}
  ~UseWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  // Queues the write and returns at once; at most one write a minute per token reaches it.
  void add(std::int64_t id) {
    {
      std::lock_guard lock(mu_);
      // A bound, for a database that never answers: a use dropped only ages its token.
      if (queue_.size() < 4096) queue_.push_back(id);
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_ptr<db::Connection> conn;
    for (;;) {
      std::int64_t id = 0;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        id = queue_.front();
        queue_.pop_front();
      }
      if (!conn) {
        auto opened = db::open(where_);
        if (!opened) continue;
        conn = std::move(*opened);
      }
      // A failed write only leaves the last use older than it is; a broken connection is
      // opened again for the next one.
      auto written = db::touch_token(*conn, id);
      if (written && *written) ++metrics_.token_uses_recorded;
      if (!written && written.error().fault == db::Fault::unavailable) conn.reset();
    }
  }

  db::Location where_;
  metrics::Metrics& metrics_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::int64_t> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

// Everything a guard shares: the cache, and when each token's use was last written.
struct TokenState {
  explicit TokenState(const std::shared_ptr<App>& app)
      : cache(db::watch_tokens(app->db.location())), writer(app->db.location(), app->metrics) {}
  TokenCache cache;
  LastUse last_use;
  UseWriter writer;
};

// Hands the use to the writer without waiting for it: the request goes on at once.
void note_use(App&, TokenState& state, std::int64_t id) {
  if (state.last_use.due(id, std::chrono::steady_clock::now())) state.writer.add(id);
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

void admit(App& app, TokenState& state, http::Request& req, std::shared_ptr<const Holder> held) {
  req.username = held->name;
  req.access.role = held->access.role;
  note_use(app, state, held->id);
  // The request keeps the holder itself alive rather than taking a count on its game list:
  // a game-limited token then costs a request no more shared-count traffic than any other.
  if (const auto* games = held->access.games.get())
    req.access.games = std::shared_ptr<const std::vector<std::string>>(std::move(held), games);
  else
    req.access.games.reset();
}

boost::asio::awaitable<std::optional<Response>> check_token(App& app, TokenState& state, http::Request& req) {
  auto held = co_await identify(app, state, req, true);
  if (!held) co_return std::move(held.error());
  admit(app, state, req, std::move(*held));
  co_return std::nullopt;
}

// Looked up every time: the routes behind it are scraped every few seconds, not per chunk.
boost::asio::awaitable<std::optional<Response>> check_admin_token(App& app, TokenState& state, http::Request& req) {
  auto held = co_await identify(app, state, req, false);
  if (!held) co_return std::move(held.error());
  admit(app, state, req, std::move(*held));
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

TokenGuards token_guards(std::shared_ptr<App> app) {
  auto state = std::make_shared<TokenState>(app);
  return {[app, state](http::Request& req) { return check_token(*app, *state, req); },
          [app, state](http::Request& req) { return check_admin_token(*app, *state, req); }};
}

}  // namespace server::api
