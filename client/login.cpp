#include "client/login.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "client/records.hpp"

extern char** environ;

namespace client {
namespace {

core::Error fail(std::string message) { return core::other_error(std::move(message)); }

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs p4 with args, stdin on /dev/null, and collects what it prints.
core::Result<Run> run_p4(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {"p4"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return std::unexpected(core::os_error(errno));
  if (::pipe2(err_p, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_p[0]);
    ::close(out_p[1]);
    return std::unexpected(core::os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_p[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "p4", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_p[1]);
  ::close(err_p[1]);
  Run run;
  if (rc == 0) {
    // Both pipes drained together, so p4 never blocks on a full one.
    pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out_p[0]);
  ::close(err_p[0]);
  if (rc != 0) return std::unexpected(fail("running p4: " + core::system_error_text(rc)));
  return run;
}

std::string first_line(const std::string& s) {
  auto line = s.substr(0, s.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

core::Result<std::string> whoami(Http& http) {
  auto r = http.send_retrying("GET", "/whoami");
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(fail("the server refused the token: " + describe(*r)));
  auto w = read_whoami(r->body);
  if (!w) return std::unexpected(w.error());
  return w->name;
}

core::Result<core::P4LoginRequest> read_p4_ticket() {
  auto status = run_p4({"-ztag", "login", "-s"});
  if (!status) return std::unexpected(status.error());
  if (status->status != 0) {
    std::string why = first_line(status->err.empty() ? status->out : status->err);
    return std::unexpected(fail("p4 login -s: " + (why.empty() ? "exit status " + std::to_string(status->status) : why) +
                                " (run `p4 login`, then retry)"));
  }
  std::string user;
  std::istringstream lines(status->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("... User ")) user = first_line(line.substr(9));
  }
  if (user.empty()) return std::unexpected(fail("p4 login -s: no user name in its output"));

  auto tickets = run_p4({"tickets"});
  if (!tickets) return std::unexpected(tickets.error());
  if (tickets->status != 0) return std::unexpected(fail("p4 tickets: " + first_line(tickets->err)));
  // Lines read "ADDRESS (USER) TICKET".
  std::vector<std::pair<std::string, std::string>> mine;
  std::istringstream tl(tickets->out);
  for (std::string line; std::getline(tl, line);) {
    line = first_line(line);
    const std::string tag = " (" + user + ") ";
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    mine.emplace_back(line.substr(0, at), line.substr(at + tag.size()));
  }
  if (mine.empty()) return std::unexpected(fail("p4 tickets: no ticket for " + user + " (run `p4 login`, then retry)"));
  if (mine.size() == 1) return core::P4LoginRequest{user, mine.front().second};
  const char* port = std::getenv("P4PORT");
  for (const auto& [addr, ticket] : mine)
    if (port != nullptr && addr == port) return core::P4LoginRequest{user, ticket};
  return std::unexpected(fail("p4 tickets: several tickets for " + user + "; set P4PORT to the server's address to pick one"));
}

core::Result<core::LoginReply> login_p4(Http& http, const core::P4LoginRequest& request) {
  // Not repeated: every accepted call issues another token.
  auto r = http.send("POST", "/login/p4", to_json(request), "application/json");
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(fail("logging in with the Perforce ticket: " + describe(*r)));
  return read_login_reply(r->body);
}

}  // namespace client
