#include "server/api/p4_login.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/api.hpp"
#include "core/error.hpp"
#include "server/activity/texts.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/child.hpp"
#include "server/db/tokens.hpp"
#include "server/http/client_address.hpp"
#include "server/http/extract.hpp"

namespace server::api {

using http::Response;

namespace {

// The files every p4 child is pointed at instead of the server account's own.
struct P4Home {
  std::string home;     // a private empty directory
  std::string tickets;  // an empty ticket file
  std::string enviro;   // an empty settings file
};

std::expected<P4Home, std::string> make_p4_home() {
  auto failed = [](const std::string& path) {
    return std::unexpected(path + ": " + core::system_error_text(errno));
  };
  const char* tmp = std::getenv("TMPDIR");
  const std::string where = tmp && *tmp ? tmp : "/tmp";
  std::error_code ec;
  // The child runs in "/": every path it gets must be absolute.
  auto base = std::filesystem::absolute(where, ec);
  if (ec) return std::unexpected(where + ": " + core::system_error_text(ec.value()));
  std::string dir = (base / "zelvo-p4-XXXXXX").string();
  // mkdtemp: mode 0700 and a name no one else chose.
  if (::mkdtemp(dir.data()) == nullptr) return failed(dir);
  P4Home h{dir + "/home", dir + "/tickets", dir + "/enviro"};
  if (::mkdir(h.home.c_str(), 0700) != 0) return failed(h.home);
  for (const std::string* file : {&h.tickets, &h.enviro}) {
    int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(*file);
    ::close(fd);
  }
  return h;
}

// Made at the first login and kept for the life of the process; a failure is tried again at
// the next login.
std::expected<P4Home, std::string> p4_home() {
  static std::mutex mu;
  static std::optional<P4Home> made;
  std::lock_guard lock(mu);
  if (!made) {
    auto h = make_p4_home();
    if (!h) return h;
    made = std::move(*h);
  }
  return *made;
}

std::vector<std::string> p4_env(const P4Home& home, std::string_view ticket) {
  std::vector<std::string> env;
  // p4 is found on the server's PATH. The trust file (the ssl: fingerprints the operator
  // accepted) and the character set describe the Perforce server, not the user, and an ssl:
  // or unicode server cannot be reached without them.
  for (const char* name : {"PATH", "P4TRUST", "P4CHARSET"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.push_back("HOME=" + home.home);
  env.push_back("P4TICKETS=" + home.tickets);
  env.push_back("P4ENVIRO=" + home.enviro);
  // The process list shows every argument to every local user, the environment only to the
  // same user.
  env.push_back("P4PASSWD=" + std::string(ticket));
  return env;
}

// Starts the ticket check; the error is the whole 500 text. Blocks: runs on the pool.
std::expected<ChildId, std::string> start_p4(const P4& p4, const std::string& user,
                                             const std::string& ticket) {
  auto home = p4_home();
  if (!home) return std::unexpected("running " + p4.program + ": " + home.error());
  std::vector<std::string> argv = {p4.program, "-vnet.maxwait=10", "-p", p4.port, "-u", user, "login", "-s"};
  auto id = spawn_child(argv, p4_env(*home, ticket), "/");
  if (!id) return std::unexpected("running " + p4.program + ": " + core::system_error_text(id.error()));
  return *id;
}

// One of the kMaxP4Logins places for a running check, given back when it goes.
class LoginSlot {
 public:
  explicit LoginSlot(std::atomic<unsigned>& running) : running_(running) {
    taken_ = running_.fetch_add(1) < kMaxP4Logins;
    if (!taken_) running_.fetch_sub(1);
  }
  ~LoginSlot() {
    if (taken_) running_.fetch_sub(1);
  }
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<unsigned>& running_;
  bool taken_;
};

}  // namespace

bool is_helix_ticket(std::string_view ticket) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return ticket.size() >= 16 && ticket.size() <= 128 && std::all_of(ticket.begin(), ticket.end(), hex);
}

boost::asio::awaitable<Response> p4_login(App& app, http::Request& req) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;

  auto body = co_await http::json_body<core::P4LoginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!app.p4) co_return http::text(404, "p4 login is not enabled on this server");
  if (auto bad = check_name(body->user, "user")) co_return std::move(*bad);
  // The name check allows hyphens; p4 would read a leading one as an option.
  if (body->user.starts_with('-')) co_return http::text(400, "user must not start with '-'");
  if (!is_helix_ticket(body->ticket)) co_return http::text(400, "ticket must be a Helix ticket (hex)");

  // The endpoint needs no token: without a bound, anyone could start any number of children.
  LoginSlot slot(app.p4_logins);
  if (!slot.taken()) co_return http::text(503, "too many logins in progress");
  // Only tickets that would reach p4 count: a refusal above costs nothing and guesses nothing.
  const auto client = http::client_address(req.remote_address, req.headers(), app.admin.trusted_proxies);
  if (auto wait = app.p4_attempts.attempt(client.to_string(), AttemptLimit::Clock::now())) {
    Response r = http::text(429, std::string(kTooManyP4Logins));
    r.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    co_return r;
  }

  // Fork and exec may wait on the disk, so they run on the pool; the wait for the exit below
  // holds no thread.
  const P4& p4 = *app.p4;
  auto work = [&p4, user = body->user, ticket = body->ticket] { return start_p4(p4, user, ticket); };
  std::optional<std::expected<ChildId, std::string>> started;
  std::string worker_failure;
  try {
    started = co_await on_pool(app.pool, std::move(work));
  } catch (const std::exception& e) {
    worker_failure = std::string("blocking task failed: ") + e.what();
  } catch (...) {
    worker_failure = "blocking task failed";
  }
  if (!started) co_return http::text(500, std::move(worker_failure));
  if (!*started) co_return http::text(500, std::move(started->error()));

  auto ex = co_await asio::this_coro::executor;
  Child child(ex, **started);
  asio::steady_timer limit(ex, p4.timeout);
  // Whichever comes first: the exit, the time limit, or the client going away.
  auto ended = co_await (child.exited() || limit.async_wait(asio::use_awaitable) || req.peer_closed());
  if (ended.index() != 0) {
    child.kill_group();
    co_await child.exited();
  }
  const int status = child.reap();
  if (ended.index() == 1) co_return http::text(502, "perforce check timed out");
  // No one is left to read this.
  if (ended.index() == 2) co_return http::text(502, "perforce check abandoned: the client went away");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    co_return http::text(401, "P4 rejected the ticket \u2014 run `p4 login` and retry");

  const std::string& user = body->user;
  auto token = *co_await on_db(app.db, [&](db::Connection& c) {
    return db::create_token(c, user, "p4", kP4TokenSecs, db::Grant{p4.role, p4.games});
  });
  if (!token) co_return db_failure(token.error());
  co_await app.log(user, kActLogin, std::nullopt, kDetailP4Login);
  auto reply = http::json(core::to_json(core::LoginReply{user, std::move(*token), kP4TokenSecs}));
  // The reply carries a bearer token: no cache on the way may keep it.
  reply.headers.emplace_back("Cache-Control", "no-store");
  co_return reply;
}

}  // namespace server::api
