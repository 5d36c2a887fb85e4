#include "server/api/p4_login.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "core/api.hpp"
#include "core/error.hpp"
#include "server/api/activity.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/db/tokens.hpp"
#include "server/http/extract.hpp"

extern char** environ;

namespace server::api {

using http::Response;

namespace {

// Owns the spawn attributes and file actions for one child.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The inherited environment with P4PASSWD replaced by the ticket: the process list shows
// every argument to every local user, the environment only to the same user.
std::vector<std::string> child_env(std::string_view ticket) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("P4PASSWD=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("P4PASSWD=" + std::string(ticket));
  return env;
}

}  // namespace

bool is_helix_ticket(std::string_view ticket) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return ticket.size() >= 16 && ticket.size() <= 128 && std::all_of(ticket.begin(), ticket.end(), hex);
}

std::expected<bool, std::string> p4_ticket_valid(const P4& p4, std::string_view user,
                                                 std::string_view ticket) {
  auto failed = [&p4](int err) {
    return std::unexpected("running " + p4.program + ": " + core::system_error_text(err));
  };
  std::vector<std::string> args = {p4.program, "-vnet.maxwait=10", "-p", p4.port, "-u", std::string(user),
                                   "login", "-s"};
  std::vector<std::string> env = child_env(ticket);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // Sockets and the database file stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The server ignores SIGPIPE and its threads may block signals; the client gets defaults.
  sigset_t none, piped;
  sigemptyset(&none);
  sigemptyset(&piped);
  sigaddset(&piped, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &piped);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawnp: a PATH lookup and exec, never a shell, so no user text is parsed.
  if (int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), envp.data()); rc != 0)
    return failed(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(errno);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

boost::asio::awaitable<Response> p4_login(App& app, http::Request& req) {
  auto body = co_await http::json_body<core::P4LoginRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!app.p4) co_return http::text(404, "p4 login is not enabled on this server");
  if (auto bad = check_name(body->user, "user")) co_return std::move(*bad);
  // The name check allows hyphens; p4 would read a leading one as an option.
  if (body->user.starts_with('-')) co_return http::text(400, "user must not start with '-'");
  if (!is_helix_ticket(body->ticket)) co_return http::text(400, "ticket must be a Helix ticket (hex)");

  auto work = [p4 = *app.p4, user = body->user, ticket = body->ticket] {
    return p4_ticket_valid(p4, user, ticket);
  };
  std::optional<std::expected<bool, std::string>> verdict;
  std::string worker_failure;
  try {
    verdict = co_await on_pool(app.pool, std::move(work));
  } catch (const std::exception& e) {
    worker_failure = std::string("blocking task failed: ") + e.what();
  } catch (...) {
    worker_failure = "blocking task failed";
  }
  if (!verdict) co_return http::text(500, std::move(worker_failure));
  if (!*verdict) co_return http::text(500, std::move(verdict->error()));
  if (!**verdict) co_return http::text(401, "P4 rejected the ticket \u2014 run `p4 login` and retry");

  const std::string& user = body->user;
  auto token = app.db.with([&](db::Connection& c) {
    return db::create_token(c, user, "p4", kP4TokenSecs, false);
  });
  if (!token) co_return http::text(500, std::move(token.error().message));
  app.log(user, kActLogin, std::nullopt, kDetailP4Login);
  co_return http::json(core::to_json(core::LoginReply{user, std::move(*token), kP4TokenSecs}));
}

}  // namespace server::api
