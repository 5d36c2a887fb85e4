// Perforce ticket login end to end, against a fake p4 client first on the server's PATH.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kPort = "ssl:perforce.test:1666";
const std::string kGoodTicket = "0123456789ABCDEF";  // upper-case hex is a valid ticket

std::string login_body(const std::string& user, const std::string& ticket) {
  return R"({"user":")" + user + R"(","ticket":")" + ticket + R"("})";
}

const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};

class P4Login : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    // Records how it was run, then accepts exactly ana's good ticket with the expected
    // arguments, in order; one ticket makes it die by a signal.
    e2e::write_file(bin / "p4",
                    "#!/bin/sh\n"
                    "log=" + dir.path().string() + "\n"
                    "printf '%s\\n' \"$@\" > \"$log/argv\"\n"
                    "printf '%s' \"$P4PASSWD\" > \"$log/passwd\"\n"
                    "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                    "printf '%s\\n' \"$stdio\" > \"$log/stdio\"\n"
                    "[ \"$P4PASSWD\" = 'dead000000000000' ] && kill -KILL $$\n"
                    "[ \"$*\" = '-vnet.maxwait=10 -p " + kPort + " -u ana login -s' ] || exit 1\n"
                    "[ \"$P4PASSWD\" = '" + kGoodTicket + "' ] || exit 1\n"
                    "exit 0\n");
    ASSERT_EQ(chmod((bin / "p4").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    server.emplace(root, std::vector<std::string>{"--no-gc", "--p4", kPort},
                   std::map<std::string, std::optional<std::string>>{
                       {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  e2e::HttpReply post(const std::string& user, const std::string& ticket) {
    return server->request("POST", "/login/p4", login_body(user, ticket), kJson);
  }

  e2e::TempDir dir;
  fs::path root, bin;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(P4Login, IssuesASevenDayTokenForAnAcceptedTicket) {
  auto r = post("ana", kGoodTicket);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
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
  EXPECT_EQ(who.body, R"({"name":"ana"})");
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
  e2e::ServerProcess server(dir.path() / "store", {"--no-gc", "--p4", kPort}, {{"PATH", (dir.path() / "empty").string()}});
  auto r = server.request("POST", "/login/p4", login_body("ana", kGoodTicket), kJson);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "running p4: No such file or directory (os error 2)");
  EXPECT_EQ(e2e::sql_lines(dir.path() / "store", "SELECT count(*) FROM tokens"), std::vector<std::string>{"0"});
}

}  // namespace
