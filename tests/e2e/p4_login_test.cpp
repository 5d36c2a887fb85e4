// Perforce ticket login end to end, against a fake p4 client first on the server's PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kPort = "ssl:perforce.test:1666";
const std::string kGoodTicket = "0123456789ABCDEF";  // upper-case hex is a valid ticket
const std::string kHangTicket = "babe000000000000";  // the fake p4 never answers it

std::string login_body(const std::string& user, const std::string& ticket) {
  return R"({"user":")" + user + R"(","ticket":")" + ticket + R"("})";
}

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

// Polls cond every 20 ms for up to 20 s; returns whether it came true.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// True once the process has ended: no longer listed, or a zombie no one reaps yet.
bool gone(pid_t pid) {
  std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Sends a login on a connection of its own from source (any address of the loopback
// network: a peer of its own to the server) and leaves the connection open; returns it.
int send_login(std::uint16_t port, const std::string& body, const std::string& source = "127.0.0.1",
               const std::string& more_headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1) << source;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "POST /login/p4 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                          more_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  return fd;
}

// One login from source on a connection the server closes after its reply; returns the raw
// reply.
std::string login_from(std::uint16_t port, const std::string& source, const std::string& body,
                       const std::string& more_headers = "") {
  int fd = send_login(port, body, source, "Connection: close\r\n" + more_headers);
  bool closed = false;
  std::string reply = e2e::read_for(fd, 10000, &closed);
  ::close(fd);
  EXPECT_TRUE(closed) << reply;
  return reply;
}

class P4Login : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    bin = dir.path() / "bin";
    tmp = dir.path() / "tmp";
    fs::create_directories(bin);
    fs::create_directories(tmp);
    // Records how it was run, then accepts exactly ana's good ticket with the expected
    // arguments, in order; one ticket makes it die by a signal. The hanging ticket starts a
    // helper in its process group, notes both pids in a file of its own and waits.
    e2e::write_file(bin / "p4",
                    "#!/bin/sh\n"
                    "log=" + dir.path().string() + "\n"
                    "if [ \"$P4PASSWD\" = '" + kHangTicket + "' ]; then\n"
                    "  sleep 60 &\n"
                    "  echo $$ $! > \"$log/hung.tmp.$$\"\n"
                    "  mv \"$log/hung.tmp.$$\" \"$log/hung.$$\"\n"
                    "  wait\n"
                    "  exit 1\n"
                    "fi\n"
                    "printf '%s\\n' \"$@\" > \"$log/argv\"\n"
                    "printf '%s' \"$P4PASSWD\" > \"$log/passwd\"\n"
                    "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                    "printf '%s\\n' \"$stdio\" > \"$log/stdio\"\n"
                    "tr '\\0' '\\n' < /proc/$$/environ > \"$log/env\"\n"
                    "readlink /proc/$$/cwd > \"$log/cwd\"\n"
                    "[ \"$P4PASSWD\" = 'dead000000000000' ] && kill -KILL $$\n"
                    "[ \"$*\" = '-vnet.maxwait=10 -p " + kPort + " -u ana login -s' ] || exit 1\n"
                    "[ \"$P4PASSWD\" = '" + kGoodTicket + "' ] || exit 1\n"
                    "exit 0\n");
    ASSERT_EQ(chmod((bin / "p4").c_str(), 0755), 0);
    start();
  }

  // (Re)starts the server with p4_timeout and config in its config file when given, and env
  // on top of the inherited environment. Its temporary files go under tmp.
  void start(std::optional<int> timeout = std::nullopt, std::map<std::string, std::optional<std::string>> env = {},
             std::string config = "") {
    server.reset();
    std::vector<std::string> args{"--no-gc", "--p4", kPort};
    if (timeout) config += "p4_timeout = " + std::to_string(*timeout) + "\n";
    if (!config.empty()) {
      e2e::write_file(dir.path() / "server.toml", config);
      args.insert(args.end(), {"--config", (dir.path() / "server.toml").string()});
    }
    const char* path = std::getenv("PATH");
    server_path = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    env["PATH"] = server_path;
    env["TMPDIR"] = tmp.string();
    server.emplace(root, args, env);
  }

  e2e::HttpReply post(const std::string& user, const std::string& ticket) {
    return server->request("POST", "/login/p4", login_body(user, ticket), kJson);
  }

  // The pids of every hanging p4 so far and of the helper each started.
  std::vector<pid_t> hung_pids() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (!e.path().filename().string().starts_with("hung.") || e.path().filename().string().starts_with("hung.tmp"))
        continue;
      std::istringstream in(e2e::read_file(e.path()));
      for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    }
    return pids;
  }

  e2e::TempDir dir;
  fs::path root, bin, tmp;
  std::string server_path;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(P4Login, TokensTakeTheConfiguredRoleAndGames) {
  start(std::nullopt, {}, "p4_role = \"read\"\np4_games = [\"space-game\", \"moon\"]\n");
  auto r = post("ana", kGoodTicket);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string prefix = R"({"name":"ana","token":")";
  const std::string token = r.body.substr(prefix.size(), 67);
  EXPECT_EQ(server->authed(token, "GET", "/whoami").body,
            R"({"name":"ana","role":"read","games":["moon","space-game"]})");
  EXPECT_EQ(server->authed(token, "DELETE", "/streams/main?game=moon&platform=win").body,
            "token role read may not DELETE /streams/{name}");
  EXPECT_EQ(server->authed(token, "GET", "/builds?game=other").body, "token not allowed for game other");
  EXPECT_EQ(e2e::sql_lines(root, "SELECT role, games FROM tokens"), std::vector<std::string>{"read|moon,space-game"});
}

TEST_F(P4Login, IssuesASevenDayTokenForAnAcceptedTicket) {
  auto r = post("ana", kGoodTicket);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The reply carries a bearer token: no cache may keep it.
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const std::string prefix = R"({"name":"ana","token":")", suffix = R"(","expires_secs":604800})";
  ASSERT_TRUE(r.body.starts_with(prefix) && r.body.ends_with(suffix)) << r.body;
  std::string token = r.body.substr(prefix.size(), r.body.size() - prefix.size() - suffix.size());
  EXPECT_EQ(token.size(), 67u);

  // The client saw the arguments in order, the ticket only in its environment, stdio on /dev/null.
  EXPECT_EQ(e2e::read_file(dir.path() / "argv"), "-vnet.maxwait=10\n-p\n" + kPort + "\n-u\nana\nlogin\n-s\n");
  EXPECT_EQ(e2e::read_file(dir.path() / "argv").find(kGoodTicket), std::string::npos);
  EXPECT_EQ(e2e::read_file(dir.path() / "passwd"), kGoodTicket);
  EXPECT_EQ(e2e::read_file(dir.path() / "stdio"), "/dev/null\n/dev/null\n/dev/null\n");

  auto who = server->authed(token, "GET", "/whoami");
  EXPECT_EQ(who.status, 200u);
  EXPECT_EQ(who.body, R"({"name":"ana","role":"push","games":null})");
  EXPECT_EQ(e2e::sql_lines(root, "SELECT name, source, expires_at - created_at, revoked_at, is_admin FROM tokens"),
            std::vector<std::string>{"ana|p4|604800|NULL|0"});
  EXPECT_EQ(e2e::sql_lines(root, "SELECT who, action, game, detail FROM events"),
            std::vector<std::string>{"ana|login|NULL|logged in via Perforce"});

  // Seven days later the token no longer opens anything.
  e2e::sql_lines(root, "UPDATE tokens SET created_at = created_at - 604800, expires_at = expires_at - 604800");
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 401u);

  // Each login issues a new token; the old one is not touched.
  EXPECT_EQ(post("ana", kGoodTicket).status, 200u);
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens WHERE source = 'p4' AND revoked_at IS NULL"),
            std::vector<std::string>{"2"});
}

TEST_F(P4Login, ARejectedTicketIssuesNothing) {
  for (const std::string& ticket :
       {std::string("deadbeefdeadbeef"), std::string(128, 'f'), std::string("dead000000000000")}) {
    auto r = post("ana", ticket);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "P4 rejected the ticket \u2014 run `p4 login` and retry");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(e2e::read_file(dir.path() / "passwd"), ticket);  // it did run
  }
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM events"), std::vector<std::string>{"0"});
}

TEST_F(P4Login, BadUsersAndTicketsAreRefusedBeforeP4Runs) {
  const std::string user_rule = "user: [A-Za-z0-9._-], 1-64 chars";
  const std::string ticket_rule = "ticket must be a Helix ticket (hex)";
  struct Case {
    std::string user, ticket, text;
  };
  const std::vector<Case> cases = {
      {"-x", kGoodTicket, "user must not start with '-'"},
      {"-", kGoodTicket, "user must not start with '-'"},
      {"a b", kGoodTicket, user_rule},
      {"", kGoodTicket, user_rule},
      {std::string(65, 'a'), kGoodTicket, user_rule},
      {"na\\u00efve", kGoodTicket, user_rule},
      {"ana", std::string(15, 'a'), ticket_rule},
      {"ana", std::string(129, 'a'), ticket_rule},
      {"ana", "0123456789abcdeg", ticket_rule},
      {"ana", "0123456789abcde ", ticket_rule},
      {"ana", "", ticket_rule},
      // The name check comes before the ticket check.
      {"a b", "x", user_rule},
  };
  for (const auto& c : cases) {
    auto r = post(c.user, c.ticket);
    EXPECT_EQ(r.status, 400u) << c.user << " / " << c.ticket;
    EXPECT_EQ(r.body, c.text) << c.user << " / " << c.ticket;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "argv"));
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});

  // The JSON extraction runs first of all.
  auto bad = server->request("POST", "/login/p4", "{\"user\":\"ana\"}", kJson);
  EXPECT_EQ(bad.status, 422u);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize the JSON body into the target type")) << bad.body;
  EXPECT_EQ(server->request("POST", "/login/p4", login_body("-x", "1"), {}).status, 415u);
}

TEST_F(P4Login, TheCheckRunsWithAnEnvironmentAndDirectoryOfItsOwn) {
  // Everything on the server's side that could vouch for a user, or merely leak.
  const fs::path server_home = dir.path() / "server-home";
  fs::create_directories(server_home);
  e2e::write_file(server_home / ".p4tickets", "perforce.test:1666=ana:0123456789ABCDEF\n");
  start(std::nullopt, {{"ZELVO_CANARY", "leak"},
                       {"HOME", server_home.string()},
                       {"P4CONFIG", ".p4config"},
                       {"P4TICKETS", (server_home / ".p4tickets").string()},
                       {"P4ENVIRO", (server_home / ".p4enviro").string()},
                       {"P4USER", "root"},
                       {"P4PORT", "elsewhere:1666"},
                       {"P4PASSWD", "the-servers-own"},
                       {"P4TRUST", "/etc/zelvo/p4trust"},
                       {"P4CHARSET", "utf8"}});
  ASSERT_EQ(post("ana", kGoodTicket).status, 200u);

  std::map<std::string, std::string> env;
  std::istringstream lines(e2e::read_file(dir.path() / "env"));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : env) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "P4CHARSET", "P4ENVIRO", "P4PASSWD", "P4TICKETS", "P4TRUST", "PATH"}));
  EXPECT_EQ(env["PATH"], server_path);
  EXPECT_EQ(env["P4PASSWD"], kGoodTicket);
  // The trust file and the character set describe the Perforce server; they pass through.
  EXPECT_EQ(env["P4TRUST"], "/etc/zelvo/p4trust");
  EXPECT_EQ(env["P4CHARSET"], "utf8");

  // HOME is a private empty directory, the ticket and settings files empty files, all the
  // server's own, under its temporary directory.
  const fs::path home = env["HOME"], tickets = env["P4TICKETS"], enviro = env["P4ENVIRO"];
  for (const auto& p : {home, tickets, enviro}) {
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_TRUE(p.string().starts_with(tmp.string() + "/")) << p;
  }
  ASSERT_TRUE(fs::is_directory(home));
  EXPECT_TRUE(fs::is_empty(home));
  struct stat st{};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& p : {tickets, enviro}) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(p, ec)) << p;
    EXPECT_EQ(fs::file_size(p, ec), 0u) << p;
  }
  EXPECT_EQ(e2e::read_file(dir.path() / "cwd"), "/\n");

  // The same files serve the next login.
  ASSERT_EQ(post("ana", kGoodTicket).status, 200u);
  EXPECT_NE(e2e::read_file(dir.path() / "env").find("HOME=" + home.string() + "\n"), std::string::npos);
}

TEST_F(P4Login, AHangingCheckIsKilledWithItsGroupAfterTheLimit) {
  start(2);
  auto r = post("ana", kHangTicket);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "perforce check timed out");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  auto pids = hung_pids();
  ASSERT_EQ(pids.size(), 2u);  // p4 and the helper it started
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
  // The place it held is free again.
  EXPECT_EQ(post("ana", kGoodTicket).status, 200u);
}

TEST_F(P4Login, AClientThatGoesAwayTakesItsCheckWithIt) {
  int conn = send_login(server->port(), login_body("ana", kHangTicket));
  ASSERT_TRUE(eventually([&] { return hung_pids().size() == 2; }));
  auto pids = hung_pids();
  ::close(conn);
  // Well before the 30 s limit and the helper's 60 s.
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
}

TEST_F(P4Login, SixteenChecksAtOnceAndNoMore) {
  // From four addresses: one may have only five checked a minute.
  std::vector<int> conns;
  for (int i = 0; i < 16; ++i)
    conns.push_back(send_login(server->port(), login_body("ana", kHangTicket), "127.0.0." + std::to_string(2 + i % 4)));
  ASSERT_TRUE(eventually([&] { return hung_pids().size() == 32; })) << hung_pids().size();

  auto r = post("ana", kGoodTicket);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "too many logins in progress");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(fs::exists(dir.path() / "argv"));  // the good ticket never reached p4

  auto pids = hung_pids();
  for (int fd : conns) ::close(fd);
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  // Their places come free as they end.
  EXPECT_TRUE(eventually([&] { return post("ana", kGoodTicket).status == 200; }));
}

TEST_F(P4Login, FiveTicketChecksAMinuteForEachAddress) {
  const std::string bad_ticket = "deadbeefdeadbeef";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post("ana", bad_ticket).status, 401u) << i;
  // Refusals before the check cost nothing and are not counted.
  EXPECT_EQ(post("-x", kGoodTicket).status, 400u);

  auto r = post("ana", kGoodTicket);
  EXPECT_EQ(r.status, 429u);
  EXPECT_EQ(r.body, "too many login attempts, retry later");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  const int retry = std::stoi(r.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(e2e::read_file(dir.path() / "passwd"), bad_ticket);  // the good ticket never reached p4
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});

  // Another address has its own five.
  EXPECT_EQ(e2e::status_of(login_from(server->port(), "127.0.0.2", login_body("ana", kGoodTicket))), 200u);
}

TEST_F(P4Login, BehindATrustedProxyTheForwardedAddressIsTheClient) {
  start(std::nullopt, {}, "trusted_proxies = [\"127.0.0.1\"]\n");
  const std::string bad = login_body("ana", "deadbeefdeadbeef");
  auto status = [&](const std::string& source, const std::string& forwarded) {
    return e2e::status_of(login_from(server->port(), source, bad, "X-Forwarded-For: " + forwarded + "\r\n"));
  };
  // What a client writes into the header itself sits left of what the proxy adds: never believed.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(status("127.0.0.1", "198.51.100." + std::to_string(i) + ", 203.0.113.7"), 401u);
  EXPECT_EQ(status("127.0.0.1", "203.0.113.7"), 429u);
  EXPECT_EQ(status("127.0.0.1", "203.0.113.8"), 401u);
  // From an untrusted peer the header means nothing: the peer is the client.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(status("127.0.0.3", "203.0.113." + std::to_string(20 + i)), 401u);
  EXPECT_EQ(status("127.0.0.3", "203.0.113.99"), 429u);
}

// A server without a Perforce address, or without a p4 client to run.
class P4Setup : public ::testing::Test {
 protected:
  e2e::TempDir dir;
};

TEST_F(P4Setup, DisabledWithoutAnAddress) {
  e2e::ServerProcess server(dir.path() / "store", {"--no-gc"});
  for (const auto& [user, ticket] : std::vector<std::pair<std::string, std::string>>{
           {"ana", kGoodTicket}, {"-x", "g"}, {"a b", ""}}) {
    auto r = server.request("POST", "/login/p4", login_body(user, ticket), kJson);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "p4 login is not enabled on this server");
  }
  auto malformed = server.request("POST", "/login/p4", "{", kJson);
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON")) << malformed.body;
}

TEST_F(P4Setup, MissingClientIsAServerError) {
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "tmp");
  e2e::ServerProcess server(dir.path() / "store", {"--no-gc", "--p4", kPort},
                            {{"PATH", (dir.path() / "empty").string()}, {"TMPDIR", (dir.path() / "tmp").string()}});
  auto r = server.request("POST", "/login/p4", login_body("ana", kGoodTicket), kJson);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "running p4: No such file or directory (os error 2)");
  EXPECT_EQ(e2e::sql_lines(dir.path() / "store", "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
}

}  // namespace
