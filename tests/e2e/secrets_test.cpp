// Credentials stay where they belong: a token reaches stdout only from `token create`, and no
// token, admin cookie or Perforce ticket ends up in the server's output, the event log, the
// database files or a child's command line.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "admin_session.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kP4Port = "ssl:perforce.test:1666";
const std::string kTicket = "7A3F00C0FFEE1234ABCD";       // accepted by the fake p4
const std::string kBadTicket = "BADBADBADBAD5678";         // refused by it
const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Returns the token text inside the one-time display of the token page.
std::string shown_token(const std::string& html) {
  const std::string open = "<code class=token>";
  auto at = html.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return html.substr(at, html.find('<', at) - at);
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    // Records every command line it is given; accepts one ticket.
    e2e::write_file(bin / "p4",
                    "#!/bin/sh\n"
                    "printf '%s\\n' \"$0\" \"$@\" >> '" + (dir.path() / "p4-argv").string() + "'\n"
                    "[ \"$P4PASSWD\" = '" + kTicket + "' ] || exit 1\n"
                    "exit 0\n");
    ASSERT_EQ(chmod((bin / "p4").c_str(), 0755), 0);
  }

  // Runs a command and keeps both its outputs for the final scan.
  e2e::RunResult run(const std::vector<std::string>& args) {
    auto r = e2e::run_command(args);
    std::string what;
    for (std::size_t i = 2; i < args.size(); ++i) what += args[i] + " ";
    EXPECT_EQ(r.exit_code, 0) << what << r.err;
    outputs.push_back(what + "stdout: " + r.out);
    outputs.push_back(what + "stderr: " + r.err);
    return r;
  }

  e2e::TempDir dir;
  fs::path root, bin;
  std::vector<std::string> outputs;  // everything written by commands other than `token create`'s stdout
};

TEST_F(Secrets, NoCredentialLeaksOutsideItsOneTimeDisplay) {
  // `token create` prints the token, alone, on stdout; its stderr hint does not repeat it.
  auto admin = e2e::run_command({"--root", root.string(), "token", "create", "boss", "--admin"});
  auto user = e2e::run_command({"--root", root.string(), "token", "create", "ana"});
  ASSERT_EQ(admin.exit_code, 0) << admin.err;
  ASSERT_EQ(user.exit_code, 0) << user.err;
  ASSERT_TRUE(admin.out.ends_with("\n") && user.out.ends_with("\n"));
  const std::string admin_token = admin.out.substr(0, admin.out.size() - 1);
  const std::string user_token = user.out.substr(0, user.out.size() - 1);
  EXPECT_EQ(admin_token.find_first_of(" \t\n"), std::string::npos);
  EXPECT_GT(admin_token.size(), 20u);
  outputs.push_back("create stderr: " + admin.err + user.err);
  run({"--root", root.string(), "token", "list"});

  const char* path = std::getenv("PATH");
  std::vector<std::string> secrets = {admin_token, user_token, kTicket, kBadTicket};
  {
    // TMPDIR: the private home the server makes for p4 goes away with the test.
    e2e::ServerProcess server(root, {"--no-gc", "--p4", kP4Port},
                              {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                               {"TMPDIR", dir.path().string()}});
    // Bearer use, good and bad, including a made-up token that only differs at the end.
    const std::string forged = user_token.substr(0, user_token.size() - 1) + (user_token.back() == 'a' ? "b" : "a");
    secrets.push_back(forged);
    EXPECT_EQ(server.authed(user_token, "GET", "/whoami").status, 200u);
    EXPECT_EQ(server.authed(forged, "GET", "/whoami").status, 401u);

    // A push and a fetch, so the event log has rows that name the user.
    core::Manifest m;
    const std::string bytes = "secret-free chunk";
    m.files.push_back({"data.pak", {{core::ChunkHash::of(bytes), static_cast<std::uint32_t>(bytes.size())}}});
    const std::string encoded = core::to_bytes(m);
    const std::string id = core::ChunkHash::of(encoded).to_hex();
    EXPECT_EQ(server.authed(user_token, "PUT", "/chunks/" + core::ChunkHash::of(bytes).to_hex(), bytes).status, 200u);
    EXPECT_EQ(server.authed(user_token, "PUT", "/manifests/" + id + "?game=g&platform=p", encoded).status, 200u);
    EXPECT_EQ(server.authed(user_token, "GET", "/manifests/" + id).status, 200u);

    // Perforce login: the issued token travels only in the reply.
    auto login = server.request("POST", "/login/p4", R"({"user":"ana","ticket":")" + kTicket + R"("})", kJson);
    ASSERT_EQ(login.status, 200u) << login.body;
    const std::string prefix = R"({"name":"ana","token":")";
    ASSERT_TRUE(login.body.starts_with(prefix));
    const std::string p4_token = login.body.substr(prefix.size(), login.body.find('"', prefix.size()) - prefix.size());
    secrets.push_back(p4_token);
    EXPECT_EQ(server.authed(p4_token, "GET", "/whoami").status, 200u);
    EXPECT_EQ(server.request("POST", "/login/p4", R"({"user":"ana","ticket":")" + kBadTicket + R"("})", kJson).status,
              401u);

    // Admin sign-in: the cookie carries a session id, not the token, and is a secret too; a
    // token made on the page is shown once.
    const auto session = e2e::admin_sign_in(server, admin_token);
    ASSERT_FALSE(session.id.empty());
    EXPECT_EQ(session.id.find(admin_token.substr(3)), std::string::npos);
    secrets.push_back(session.id);
    const std::map<std::string, std::string> cookie = {{"Cookie", "zelvo_admin=" + session.id},
                                                       {"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string csrf = "&csrf=" + session.csrf;
    auto made = server.request("POST", "/admin/tokens", "name=ci" + csrf, cookie);
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string page_token = shown_token(made.body);
    ASSERT_FALSE(page_token.empty()) << made.body;
    secrets.push_back(page_token);
    EXPECT_EQ(server.authed(page_token, "GET", "/whoami").status, 200u);
    // A wrong cookie is refused without being echoed anywhere.
    EXPECT_EQ(server.request("GET", "/admin/tokens", "", {{"Cookie", "zelvo_admin=" + forged}}).status, 303u);
    EXPECT_EQ(server.request("GET", "/admin/tokens", "", {{"Cookie", "zelvo_admin=" + admin_token}}).status, 303u);
    EXPECT_EQ(server.request("GET", "/admin/tokens", "", session.cookie()).status, 200u);
    EXPECT_EQ(server.request("POST", "/admin/tokens/revoke", "name=ci&confirm=yes" + csrf, cookie).status, 303u);
    EXPECT_EQ(server.request("POST", "/admin/gc", "confirm=yes" + csrf, cookie).status, 200u);

    // Nothing the pages list afterwards shows a token again.
    EXPECT_EQ(server.request("GET", "/admin/tokens", "", cookie).body.find(page_token), std::string::npos);
    outputs.push_back("server stdout: " + server.out());
    outputs.push_back("server stderr: " + server.err());
  }
  run({"--root", root.string(), "token", "list"});
  run({"--root", root.string(), "token", "revoke", "ana"});
  run({"--root", root.string(), "gc"});

  // The event log recorded the actions ...
  const auto events = e2e::sql_rows(root, "SELECT who, action, coalesce(game, ''), detail FROM events");
  EXPECT_GE(events.size(), 4u);
  std::string event_text;
  for (const auto& row : events)
    for (const auto& col : row) event_text += col + "\t";
  outputs.push_back("events: " + event_text);
  // ... and the database files, the log included, hold none of the credentials in the clear.
  for (const char* f : {"meta.sqlite", "meta.sqlite-wal", "meta.sqlite-shm"})
    if (fs::exists(root / f)) outputs.push_back(std::string(f) + ": " + e2e::read_file(root / f));
  // p4 ran, and saw neither ticket nor token among its arguments.
  const std::string argv = e2e::read_file(dir.path() / "p4-argv");
  EXPECT_NE(argv.find("login"), std::string::npos) << argv;
  outputs.push_back("p4 command line: " + argv);

  for (const auto& secret : secrets)
    for (const auto& text : outputs)
      EXPECT_EQ(text.find(secret), std::string::npos) << "credential " << secret << " found in " << text.substr(0, 40);
}

}  // namespace
