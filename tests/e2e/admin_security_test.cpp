// What keeps the admin pages a signed-in operator's own: sessions that end, form tokens,
// the same-origin rule for posts, the Secure cookie behind TLS, and the headers of every
// admin reply.
#include <regex>

#include <gtest/gtest.h>

#include "admin_session.hpp"
#include "core/chunk_hash.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Sent by every post helper; a sign-in post without it gets 415 in the headers test.
const std::string kForm = "application/x-www-form-urlencoded";

// Each test gets a fresh temporary directory whose "store" subdirectory is the server's data root,
// plus an admin token "boss"; tests call start() themselves, sometimes once per case, on the same
// store.
class AdminSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    admin = e2e::create_token(root, "boss", true);
  }
  // Starts the server with the given configuration file text (none when empty).
  void start(const std::string& config = "") {
    std::vector<std::string> args{"--no-gc"};
    // Empty text writes no file, so the server runs on defaults: 12-hour sessions and no trusted
    // proxies, as the tests below expect.
    if (!config.empty()) {
      e2e::write_file(dir / "server.toml", config);
      args.insert(args.end(), {"--config", dir / "server.toml"});
    }
    // emplace destroys any running server first, but the loops still reset() between cases.
    server.emplace(root, args);
  }
  e2e::HttpReply get(const std::string& path, const e2e::AdminSession& s) const {
    return server->request("GET", path, "", s.cookie());
  }
  // Headers are taken by value so Content-Type can be forced without touching the caller's map; it
  // overrides any Content-Type passed in.
  e2e::HttpReply post(const std::string& path, const std::string& body,
                      std::map<std::string, std::string> headers) const {
    headers["Content-Type"] = kForm;
    return server->request("POST", path, body, headers);
  }
  // Reads the store directly, not through the server; multi-column rows come back as "a|b".
  std::vector<std::string> lines(const std::string& query) const { return e2e::sql_lines(root, query); }
  // The same-origin tests use this as both the Host header and the Origin that counts as the
  // server's own.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  e2e::TempDir dir;
  fs::path root;
  std::string admin;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(AdminSecurity, RevokingOrExpiringTheTokenEndsItsSessions) {
  start();
  const auto a = e2e::admin_sign_in(*server, admin), b = e2e::admin_sign_in(*server, admin);
  ASSERT_EQ(get("/admin", a).status, 200u);
  ASSERT_EQ(get("/admin", b).status, 200u);
  // Revoking through the command line while the server runs ends both sessions on their next
  // request, so token state is checked on each request, not only at sign-in.
  auto revoked = e2e::run_command({"--root", root.string(), "token", "revoke", "boss"});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  for (const auto& s : {a, b}) {
    auto r = get("/admin", s);
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.header("location"), "/admin/login");
  }

  // A token that expires takes its sessions with it too.
  const std::string other = e2e::create_token(root, "temp", true);
  const auto c = e2e::admin_sign_in(*server, other);
  ASSERT_EQ(get("/admin", c).status, 200u);
  // Expiry equal to now already counts as expired.
  e2e::sql_exec(root, "UPDATE tokens SET expires_at = unixepoch() WHERE name = 'temp'");
  EXPECT_EQ(get("/admin", c).status, 303u);
}

TEST_F(AdminSecurity, SessionsExpireAfterTheConfiguredHours) {
  struct Case {
    std::string config;
    std::int64_t hours;
  };
  // Default is 12 hours (43200 seconds); admin_session_hours = 1 gives 3600.
  for (const auto& c : std::vector<Case>{{"", 12}, {"admin_session_hours = 1\n", 1}}) {
    start(c.config);
    // The store outlives each server, so rows from the previous case are cleared for the
    // single-row check below.
    e2e::sql_exec(root, "DELETE FROM admin_sessions");
    const auto s = e2e::admin_sign_in(*server, admin);
    EXPECT_EQ(lines("SELECT expires_at - created_at FROM admin_sessions"),
              std::vector<std::string>{std::to_string(c.hours * 3600)});
    ASSERT_EQ(get("/admin", s).status, 200u);
    // A minute before its end it still works; at its end it sends the browser to sign in.
    e2e::sql_exec(root, "UPDATE admin_sessions SET expires_at = unixepoch() + 60");
    EXPECT_EQ(get("/admin", s).status, 200u);
    e2e::sql_exec(root, "UPDATE admin_sessions SET expires_at = unixepoch()");
    auto r = get("/admin", s);
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.header("location"), "/admin/login");
    // Stops this server so the next case starts a new process on the same store.
    server.reset();
  }
  // Expired rows are dropped at the next sign-in; live ones stay.
  e2e::sql_exec(root, "UPDATE admin_sessions SET expires_at = unixepoch() - 3600");
  start();
  const auto fresh = e2e::admin_sign_in(*server, admin);
  EXPECT_EQ(lines("SELECT count(*) FROM admin_sessions"), std::vector<std::string>{"1"});
  EXPECT_EQ(get("/admin", fresh).status, 200u);
}

TEST_F(AdminSecurity, SecureCookieOnlyBehindATrustedProxyOrWhenConfigured) {
  struct Case {
    std::string config;
    bool with_header_secure, without_header_secure;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"trusted_proxies = [\"10.9.8.7\", \"::1\"]\n", false, false},  // this peer is not one of them
      {"trusted_proxies = [\"127.0.0.1\"]\n", true, false},
      {"trusted_proxies = [\"::ffff:127.0.0.1\"]\n", true, false},
      {"secure_cookies = true\n", true, true},
      {"secure_cookies = false\ntrusted_proxies = [\"127.0.0.1\"]\n", true, false},
  };
  for (const auto& c : cases) {
    start(c.config);
    for (bool header : {true, false}) {
      std::map<std::string, std::string> headers;
      // The same map is reused for the logout post, so it carries the same proto.
      if (header) headers["X-Forwarded-Proto"] = "https";
      auto in = post("/admin/login", "token=" + admin, headers);
      ASSERT_EQ(in.status, 303u) << c.config;
      const bool want = header ? c.with_header_secure : c.without_header_secure;
      const std::string set = in.header("set-cookie");
      // Exactly one of these two checks may pass, which also fixes the attribute order with Secure
      // last.
      EXPECT_EQ(set.ends_with("; HttpOnly; SameSite=Strict; Path=/admin; Secure"), want) << c.config << set;
      EXPECT_EQ(set.ends_with("; HttpOnly; SameSite=Strict; Path=/admin"), !want) << c.config << set;
      // The removal of the cookie follows the same rule.
      headers["Cookie"] = "zelvo_admin=" + e2e::admin_cookie_value(set);
      auto out = post("/admin/logout", "", headers);
      EXPECT_EQ(out.header("set-cookie").ends_with("; Secure"), want) << c.config << out.header("set-cookie");
    }
    server.reset();
  }
  // Other spellings of the header from a trusted proxy; anything but https is plain http.
  start("trusted_proxies = [\"127.0.0.1\"]\n");
  // Uppercase "HTTPS" still counts as https; "http" or an empty value means plain.
  const std::vector<std::pair<std::string, bool>> protos = {{"HTTPS", true}, {"http", false}, {"", false}};
  for (const auto& [proto, secure] : protos) {
    auto in = post("/admin/login", "token=" + admin, {{"X-Forwarded-Proto", proto}});
    EXPECT_EQ(in.header("set-cookie").ends_with("; Secure"), secure) << proto;
  }
}

TEST_F(AdminSecurity, PostsWithoutTheSessionsFormTokenChangeNothing) {
  start();
  const auto boss = e2e::admin_sign_in(*server, admin);
  const auto other = e2e::admin_sign_in(*server, admin);
  // Two sessions of one token get different tokens, so a form token belongs to a session, not to
  // the token.
  ASSERT_EQ(boss.csrf.size(), 64u);
  ASSERT_NE(boss.csrf, other.csrf);
  e2e::create_token(root, "ana");
  const std::string id = core::ChunkHash::of("b").to_hex();
  // A build uploaded 30 days ago with a stream pointing at it gives pin, remove and point a real
  // target, so any refused post that still acted would show in the rows checked afterwards.
  e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by, created_at) "
                      "VALUES (x'" + id + "', 'g', 'win64', 1, 1, 1, 'ana', unixepoch() - 30 * 86400);"
                      "INSERT INTO streams (game, name, platform, build_id) "
                      "VALUES ('g', 'main', 'win64', x'" + id + "')");
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"/admin/tokens", "name=intruder&admin=1"},
      {"/admin/tokens/revoke", "name=ana&confirm=yes"},
      {"/admin/tokens/revoke-id", "id=2&confirm=yes"},
      {"/admin/builds/flag", "id=" + id + "&action=pin&game="},
      {"/admin/streams/remove", "game=g&name=main&platform=win64&confirm=yes"},
      {"/admin/streams/point", "game=g&name=main&platform=win64&id=" + id + "&confirm=yes"},
      {"/admin/gc", "confirm=yes"},
  };
  // No token, an empty one, the other session's valid one, one digit short, one digit extra, and
  // 64 zeros; 7 actions times 6 gives 42 posts, all to be refused.
  const std::vector<std::string> tokens = {"", "&csrf=", "&csrf=" + other.csrf, "&csrf=" + boss.csrf.substr(1),
                                           "&csrf=" + boss.csrf + "0", "&csrf=" + std::string(64, '0')};
  for (const auto& [path, fields] : actions)
    for (const auto& extra : tokens) {
      std::string body = fields + extra;
      if (body.starts_with("&")) body.erase(0, 1);
      auto r = post(path, body, boss.cookie());
      EXPECT_EQ(r.status, 403u) << path << " " << body;
      EXPECT_EQ(r.body, "missing or invalid csrf token") << path << " " << body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  // Nothing changed: "ana" is not revoked, no "intruder" exists, the build is unpinned, the stream
  // remains, and only the two sign-ins were logged.
  EXPECT_EQ(lines("SELECT name, revoked_at IS NULL FROM tokens ORDER BY id"),
            (std::vector<std::string>{"boss|1", "ana|1"}));
  EXPECT_EQ(lines("SELECT pinned FROM builds"), std::vector<std::string>{"0"});
  EXPECT_EQ(lines("SELECT count(*) FROM streams"), std::vector<std::string>{"1"});
  EXPECT_EQ(lines("SELECT action FROM events"), (std::vector<std::string>{"login", "login"}));

  // The right token does the same thing.
  auto made = post("/admin/tokens", "name=helper&csrf=" + boss.csrf, boss.cookie());
  EXPECT_EQ(made.status, 200u) << made.body;
  // The other session's own token with its own cookie works too, so the token is matched against
  // the session named by the cookie.
  auto pinned = post("/admin/builds/flag", "id=" + id + "&action=pin&game=&csrf=" + other.csrf, other.cookie());
  EXPECT_EQ(pinned.status, 303u);
  EXPECT_EQ(lines("SELECT pinned FROM builds"), std::vector<std::string>{"1"});
}

TEST_F(AdminSecurity, CrossOriginPostsAreRefusedBeforeAnythingChanges) {
  start();
  const auto boss = e2e::admin_sign_in(*server, admin);
  const std::string self = "http://" + host();
  const std::string other_port = "http://127.0.0.1:" + std::to_string(server->port() + 1);
  struct Case {
    std::map<std::string, std::string> headers;
    bool refused;
  };
  // Refused: a foreign origin, the same host on another port, "null", and Sec-Fetch-Site same-site
  // or cross-site. Accepted: Origin equal to the server's, same-origin, none, or no header at all.
  const std::vector<Case> cases = {
      {{{"Origin", "https://evil.example"}}, true},
      {{{"Origin", other_port}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Origin", self}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{}, false},
  };
  std::size_t passed = 0;
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Host is sent so the server has its own origin to compare Origin against.
    headers["Host"] = host();
    const std::string label = c.headers.empty() ? "(no header)" : c.headers.begin()->second;

    // Sign-in.
    auto in = post("/admin/login", "token=" + admin, headers);
    EXPECT_EQ(in.status, c.refused ? 403u : 303u) << label;
    EXPECT_EQ(in.has_header("set-cookie"), !c.refused) << label;

    // A guarded action with a valid session and form token.
    auto cookie_headers = headers;
    // A valid session and form token leave origin as the only reason to refuse.
    cookie_headers["Cookie"] = "zelvo_admin=" + boss.id;
    // The counter gives each accepted case its own name (x0, x1, …), so the final count equals the
    // accepted cases.
    auto made = post("/admin/tokens", "name=x" + std::to_string(passed) + "&csrf=" + boss.csrf, cookie_headers);
    EXPECT_EQ(made.status, c.refused ? 403u : 200u) << label;

    // Sign-out of a session of its own.
    const auto victim = e2e::admin_sign_in(*server, admin);
    cookie_headers["Cookie"] = "zelvo_admin=" + victim.id;
    auto out = post("/admin/logout", "", cookie_headers);
    EXPECT_EQ(out.status, c.refused ? 403u : 303u) << label;
    EXPECT_EQ(get("/admin", victim).status, c.refused ? 200u : 303u) << label;
    if (c.refused) {
      for (const auto& r : {in, made, out}) EXPECT_EQ(r.body, "cross-origin request refused") << label;
    } else {
      ++passed;
    }
  }
  // Four accepted cases made four tokens; refused ones made none.
  EXPECT_EQ(lines("SELECT count(*) FROM tokens WHERE name LIKE 'x%'"),
            std::vector<std::string>{std::to_string(passed)});
  // Reading pages across origins is no change and stays open (links from elsewhere work).
  auto read =
      server->request("GET", "/admin", "", {{"Cookie", "zelvo_admin=" + boss.id}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(read.status, 200u);
}

TEST_F(AdminSecurity, DatabaseFailuresOfSignInAndOutAreShown) {
  start();
  const auto s = e2e::admin_sign_in(*server, admin);
  // Dropping the table after one sign-in makes both the next sign-in and sign-out fail in the
  // store.
  e2e::sql_exec(root, "DROP TABLE admin_sessions");
  // No session could be started: no cookie, no sign-in event.
  auto in = post("/admin/login", "token=" + admin, {});
  EXPECT_EQ(in.status, 400u);
  EXPECT_NE(in.body.find("<p class=err>" + e2e::no_table("admin_sessions") + "</p>"), std::string::npos) << in.body;
  EXPECT_FALSE(in.has_header("set-cookie"));
  // Only the first sign-in's event exists; the failed one logged nothing.
  EXPECT_EQ(lines("SELECT count(*) FROM events"), std::vector<std::string>{"1"});
  // The session could not be ended: the browser still drops the cookie, and is told.
  auto out = post("/admin/logout", "", s.cookie());
  EXPECT_EQ(out.status, 400u);
  EXPECT_NE(out.body.find("<p class=err>signing out: " + e2e::no_table("admin_sessions") + "</p>"), std::string::npos)
      << out.body;
  // Max-Age=0 clears the browser cookie even though the stored session could not be deleted.
  EXPECT_TRUE(out.header("set-cookie").starts_with("zelvo_admin=; Path=/admin; Max-Age=0")) << out.header("set-cookie");
}

TEST_F(AdminSecurity, EveryAdminReplyCarriesTheSecurityHeaders) {
  start();
  const auto boss = e2e::admin_sign_in(*server, admin);
  struct Case {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  const auto cookie = boss.cookie();
  auto with = [&](std::map<std::string, std::string> h) {
    h["Content-Type"] = kForm;
    return h;
  };
  // Success, redirect, 404, 405, 400, 403 from a missing form token and from a foreign origin, 415
  // and a repeated query field: every status path must carry the same four headers.
  const std::vector<Case> cases = {
      {"GET", "/admin/login", "", {}, 200},
      {"GET", "/admin", "", {}, 303},
      {"GET", "/admin", "", cookie, 200},
      {"HEAD", "/admin/builds", "", cookie, 200},
      {"GET", "/admin/nowhere", "", cookie, 404},
      {"PUT", "/admin/tokens", "", cookie, 405},
      {"POST", "/admin/tokens", "name=&csrf=" + boss.csrf, with(cookie), 400},
      {"POST", "/admin/tokens", "name=x", with(cookie), 403},
      {"POST", "/admin/tokens", "name=x", with({{"Origin", "http://evil.example"}}), 403},
      {"POST", "/admin/login", "token=nope", with({}), 303},
      {"POST", "/admin/login", "", {}, 415},
      {"POST", "/admin/logout", "", {}, 303},
      {"GET", "/admin/login?err=1&err=2", "", {}, 400},
  };
  for (const auto& c : cases) {
    auto r = server->request(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
              "base-uri 'none'")
        << c.method << " " << c.path;
    EXPECT_EQ(r.header("x-frame-options"), "DENY") << c.method << " " << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.method << " " << c.path;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.method << " " << c.path;
  }
  // The API is not an admin page.
  EXPECT_FALSE(server->request("GET", "/healthz").has_header("content-security-policy"));
}

}  // namespace
