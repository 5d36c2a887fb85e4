/*
 * Talks to the server about tokens, and reads the user's Perforce ticket by running the p4 program
 * and parsing its text output. read_p4_ticket first learns the logged-in user from `p4 -ztag login
 * -s`, then picks that user's line from `p4 tickets`. login_p4 sends the result once.
 */
#include "client/login.hpp"

#include <sstream>
#include <vector>

#include "client/os/console.hpp"
#include "client/os/process.hpp"
#include "client/records.hpp"

namespace client {
namespace {

core::Error fail(std::string message) { return core::other_error(std::move(message)); }

// Runs p4 with args, standard input empty, and collects what it prints.
core::Result<os::Captured> run_p4(const std::vector<std::string>& args) {
  auto run = os::run_captured("p4", args);
  if (!run) return std::unexpected(fail("running p4: " + run.error().message));
  return run;
}

std::string first_line(const std::string& s) {
  // Without a newline, find gives npos and the whole text is kept. Trailing carriage returns and
  // spaces are cut.
  auto line = s.substr(0, s.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

core::Result<core::Whoami> whoami(Http& http) {
  auto r = http.send_retrying("GET", "/whoami");
  if (!r) return std::unexpected(r.error());
  // A transport failure comes back as it is; a refusing status is blamed on the token.
  if (!r->ok()) return std::unexpected(fail("the server refused the token: " + describe(*r)));
  return read_whoami(r->body);
}

std::string whoami_text(const core::Whoami& who) {
  if (!who.role) return who.name;
  std::string out = who.name + " (role " + *who.role;
  if (who.games) {
    out += ", games ";
    for (std::size_t i = 0; i < who.games->size(); ++i) {
      if (i != 0) out += ',';
      out += (*who.games)[i];
    }
  }
  return out + ")";
}

core::Result<core::P4LoginRequest> read_p4_ticket() {
  auto status = run_p4({"-ztag", "login", "-s"});
  if (!status) return std::unexpected(status.error());
  if (status->status != 0) {
    // p4's reason is the first line of its error output, or of its standard output if that is
    // empty, or the exit status if both say nothing.
    std::string why = first_line(status->err.empty() ? status->out : status->err);
    return std::unexpected(fail("p4 login -s: " + (why.empty() ? "exit status " + std::to_string(status->status) : why) +
                                " (run `p4 login`, then retry)"));
  }
  std::string user;
  std::istringstream lines(status->out);
  for (std::string line; std::getline(lines, line);) {
    // Nine characters is the length of "... User "; with several such lines, the last one wins.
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
    // The spaces around the parentheses keep user "bob" from matching "(bobby)".
    const std::string tag = " (" + user + ") ";
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    mine.emplace_back(line.substr(0, at), line.substr(at + tag.size()));
  }
  if (mine.empty()) return std::unexpected(fail("p4 tickets: no ticket for " + user + " (run `p4 login`, then retry)"));
  // A single ticket is used whatever P4PORT says. Only several tickets need P4PORT, matched
  // exactly against the address.
  if (mine.size() == 1) return core::P4LoginRequest{user, mine.front().second};
  const auto port = os::env("P4PORT");
  for (const auto& [addr, ticket] : mine)
    if (port && addr == *port) return core::P4LoginRequest{user, ticket};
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
