// The access log end to end: one line per request with its fields, never a secret a client
// sent, standard output for "-", and a new file after logrotate's rename and SIGHUP.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin_session.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// std::getline drops each '\n', so a final newline adds no empty element, and a last line without
// one is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A line is written just after its reply: wait (at most 10 s) until the text shows it.
bool eventually(const std::function<bool()>& done) {
  // 1000 tries 10 ms apart bound the wait at about 10 s; the check after the loop catches a line
  // written during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// "TIME ADDR FORWARDED USER METHOD PATH STATUS BYTES MICROS"
const std::regex kLine(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\S+) (\S+) (\S+) (\d{3}) (\d+) (\d+))");

class AccessLog : public ::testing::Test {
 protected:
  // Both tokens go into the store before the server starts, and the config file is written before
  // the process reads it; the second token, made with the extra flag, is the one later used to
  // sign in to the admin pages.
  void start(const std::string& config) {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    admin_token = e2e::create_token(root, "boss", true);
    e2e::write_file(dir.path() / "server.toml", config);
    server.emplace(root, std::vector<std::string>{"--no-gc", "--config", dir / "server.toml"});
  }
  // The log line whose method and path are these, split into its nine fields.
  std::vector<std::string> find(const std::string& text, const std::string& method_and_path) const {
    // regex_match needs the whole line to fit kLine, and groups 5 and 6 are method and path, so a
    // key such as "GET /builds" matches a logged path without its query.
    for (const auto& line : lines_of(text)) {
      std::smatch m;
      if (std::regex_match(line, m, kLine) && m[5].str() + " " + m[6].str() == method_and_path)
        return std::vector<std::string>(m.begin() + 1, m.end());
    }
    // Empty means no line matched; callers test for it and never index into it.
    return {};
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token, admin_token;
  // Members are destroyed in reverse order, so the server process goes before the temporary
  // directory it writes into.
  std::optional<e2e::ServerProcess> server;
};

// The forwarded addresses are kept because the peer is a trusted proxy; the bytes are the
// whole reply as the client read it.
TEST_F(AccessLog, OneLinePerRequestWithItsFieldsAndNoSecrets) {
  const std::string log = dir / "access.log";
  start("access_log = \"" + log + "\"\ntrusted_proxies = [\"127.0.0.1\"]\n");

  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  EXPECT_EQ(server->authed(token, "GET", "/builds?game=QUERYSECRET").status, 200u);
  const auto admin = e2e::admin_sign_in(*server, admin_token);
  EXPECT_EQ(server->request("GET", "/admin", "", admin.cookie()).status, 200u);
  // Its status is not checked: only its log line, with no user, and the absence of its ticket
  // matter.
  server->request("POST", "/login/p4", R"({"user":"ana","ticket":"TICKETSECRET"})",
                  {{"Content-Type", "application/json"}});
  // A raw exchange sends the X-Forwarded-For header as written and returns every byte of the
  // reply, headers included; Connection: close lets the read end when the server closes.
  const std::string raw = e2e::raw_exchange(
      server->port(), "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 203.0.113.9, 198.51.100.1\r\n"
                      "Connection: close\r\n\r\n");
  ASSERT_EQ(e2e::status_of(raw), 200u);

  // The two forwarded addresses appear joined by a comma with the space removed, the user is "-"
  // because no token was sent, and the byte count is raw.size(); the spaces at both ends pin the
  // fragment between whole fields.
  const std::string forwarded_line =
      " 127.0.0.1 203.0.113.9,198.51.100.1 - GET /healthz 200 " + std::to_string(raw.size()) + " ";
  // "POST /admin/login" comes from admin_sign_in; on timeout the log text is printed to show what
  // was written.
  ASSERT_TRUE(eventually([&] {
    const std::string text = e2e::read_file(log);
    for (const char* key : {"GET /whoami", "GET /builds", "POST /admin/login", "GET /admin", "POST /login/p4"})
      if (find(text, key).empty()) return false;
    return text.find(forwarded_line) != std::string::npos;
  })) << e2e::read_file(log);
  const std::string text = e2e::read_file(log);
  // Every line must fit the nine-field format, so nothing else may be written into the access log.
  for (const auto& line : lines_of(text)) EXPECT_TRUE(std::regex_match(line, kLine)) << line;

  // Indices follow the dropped whole match: 0 time, 1 address, 2 forwarded, 3 user, 4 method, 5
  // path, 6 status, 7 bytes, 8 microseconds.
  auto whoami = find(text, "GET /whoami");
  ASSERT_EQ(whoami.size(), 9u) << text;
  EXPECT_EQ(whoami[1], "127.0.0.1");
  EXPECT_EQ(whoami[2], "-");
  EXPECT_EQ(whoami[3], "ana");
  EXPECT_EQ(whoami[6], "200");
  EXPECT_EQ(find(text, "GET /builds").at(3), "ana");
  EXPECT_EQ(find(text, "GET /admin").at(3), "boss");
  // The sign-in answers 303 and is logged before any user is known.
  EXPECT_EQ(find(text, "POST /admin/login").at(6), "303");
  EXPECT_EQ(find(text, "POST /login/p4").at(3), "-");
  // Neither token, the session id, the ticket, the query value, the cookie name nor the auth
  // scheme may appear anywhere in the log.
  for (const std::string& secret : {token, admin_token, admin.id, std::string("TICKETSECRET"),
                                    std::string("QUERYSECRET"), std::string("zelvo_admin"), std::string("Bearer")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(AccessLog, DashWritesToStandardOutput) {
  start("access_log = \"-\"\n");
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  // With "-" the log lines are read from the server's captured standard output.
  ASSERT_TRUE(eventually([&] { return !find(server->out(), "GET /whoami").empty(); })) << server->out();
  EXPECT_EQ(find(server->out(), "GET /whoami").at(3), "ana");
  // The startup line comes first, so log lines only follow it.
  EXPECT_TRUE(server->out().starts_with("serving ")) << server->out();
}

TEST_F(AccessLog, SighupAfterARenameWritesANewFile) {
  const std::string log = dir / "access.log";
  start("access_log = \"" + log + "\"\n");
  // This request is logged before the rename, so it must end up in the renamed file.
  EXPECT_EQ(server->request("GET", "/healthz").status, 200u);
  // Until the signal the server still writes through its open handle, which now points at
  // access.log.1.
  fs::rename(log, log + ".1");
  server->signal(SIGHUP);
  // A new access.log appearing shows that SIGHUP reopened the path.
  ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  ASSERT_TRUE(eventually([&] { return !find(e2e::read_file(log), "GET /whoami").empty(); })) << e2e::read_file(log);
  EXPECT_TRUE(find(e2e::read_file(log + ".1"), "GET /whoami").empty());
  EXPECT_FALSE(find(e2e::read_file(log + ".1"), "GET /healthz").empty());
  // The reopened file grants nothing to other users.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(server->err(), "");
}

}  // namespace
