// Admin sign-in, sign-out, the session guard and the token pages, end to end.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "admin_session.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Drops white space next to tags, where it carries no meaning in these pages.
std::string squeeze(const std::string& html) {
  // The inner replace drops white space before each '<' and the outer one drops it after each '>',
  // so "<p>\n  x </p>" becomes "<p>x</p>"; white space between words of text stays.
  return std::regex_replace(std::regex_replace(html, std::regex(R"(\s+<)"), "<"), std::regex(R"(>\s+)"), ">");
}

// True if the page holds the fragment, white space next to tags aside.
bool has(const std::string& html, const std::string& fragment) {
  // Both sides are squeezed, so an expected fragment may be written with or without the page's
  // line breaks and indentation; the match is a plain substring search.
  return squeeze(html).find(squeeze(fragment)) != std::string::npos;
}

// The only body type the form reader accepts; any other type, or none, gets 415 (see
// FormReaderRejections).
const std::string kForm = "application/x-www-form-urlencoded";
// Compared for exact equality with the content-type header of each HTML page.
const std::string kHtml = "text/html; charset=utf-8";

// Each test gets a fresh store holding one admin token named boss, and a server running on it with
// --no-gc. Members are destroyed in reverse order, so server goes before dir.
class Admin : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    // The token is written into the store before any server runs; admin keeps its raw value for
    // sign-ins and API calls.
    admin = e2e::create_token(root, "boss", true);
    // The optional lets the server start here, once root is set, rather than in the fixture's
    // constructor.
    server.emplace(root, std::vector<std::string>{"--no-gc"});
  }
  // Unlike AdminSession::cookie, this takes any value, so tests can present raw tokens, forged ids
  // or ended sessions.
  std::map<std::string, std::string> cookie(const std::string& value) const {
    return {{"Cookie", "zelvo_admin=" + value}};
  }
  // A form post without a session.
  e2e::HttpReply post(const std::string& path, const std::string& body) const {
    return server->request("POST", path, body, {{"Content-Type", kForm}});
  }
  // A form post of the session's page: its cookie, and its form token after the fields.
  e2e::HttpReply post(const std::string& path, const std::string& body, const e2e::AdminSession& s) const {
    auto headers = s.cookie();
    headers["Content-Type"] = kForm;
    return server->request("POST", path, body + (body.empty() ? "" : "&") + "csrf=" + s.csrf, headers);
  }
  e2e::HttpReply get(const std::string& path, const e2e::AdminSession& s) const {
    return server->request("GET", path, "", s.cookie());
  }
  // The audit log as "who|action|game|detail" lines in insertion order; a null game reads NULL.
  std::vector<std::string> events() const { return e2e::sql_lines(root, "SELECT who, action, game, detail FROM events ORDER BY seq"); }

  // Declared first so the directory exists when SetUp builds root from it.
  e2e::TempDir dir;
  fs::path root;
  std::string admin;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Admin, SignInTrimsThePastedToken) {
  std::vector<std::string> sessions;
  // Leading and trailing spaces, a line feed, a tab and a CR LF must all be trimmed away before
  // the token is checked.
  for (const std::string& pasted : {"  " + admin + "  ", admin + "\n", "\t" + admin + "\r\n"}) {
    // Form-encoded so the white space reaches the server exactly as pasted.
    auto r = post("/admin/login", "token=" + e2e::form_encode(pasted));
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.header("location"), "/admin");
    // The cookie holds a fresh session id, never the token.
    const std::string set = r.header("set-cookie");
    // The value is 64 hex digits, the cookie is HttpOnly and SameSite=Strict, and it is scoped to
    // /admin.
    EXPECT_TRUE(std::regex_match(set, std::regex("zelvo_admin=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/admin")))
        << set;
    // substr(3) skips the token's two-letter prefix and its '_', so this looks for the token's 64
    // hex digits anywhere in the header.
    EXPECT_EQ(set.find(admin.substr(3)), std::string::npos);
    EXPECT_EQ(r.body, "");
    sessions.push_back(e2e::admin_cookie_value(set));
  }
  // Each sign-in makes its own session, even with the same token, so there are three distinct ids.
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), 3u);
  EXPECT_EQ(events(), std::vector<std::string>(3, "boss|login|NULL|signed in to the admin UI"));
  for (const auto& id : sessions) {
    // Each id opens the tokens page on its own, and the page names boss next to the sign-out form.
    auto page = server->request("GET", "/admin/tokens", "", cookie(id));
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(has(page.body, "<span class=who>boss<form method=post action=/admin/logout")) << page.body;
  }
  // The database keeps each session as a digest only.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM admin_sessions WHERE length(id_hash) = 32"),
            std::vector<std::string>{"3"});
  // The hex of a 32-byte digest has the id's length of 64 digits, so a row that kept the id itself
  // would match here.
  for (const auto& id : sessions)
    EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM admin_sessions WHERE lower(hex(id_hash)) = '" + id + "'"),
              std::vector<std::string>{"0"});
}

// Every refusal gets the same redirect and no cookie, so the reply never tells which check failed.
TEST_F(Admin, RefusedSignInsLookAlike) {
  std::string plain = e2e::create_token(root, "ana");
  std::string revoked = e2e::create_token(root, "old-boss", true);
  std::string expired = e2e::create_token(root, "temp-boss", true);
  // old-boss is revoked and temp-boss's expiry is set to the present second; both stay admin
  // tokens.
  e2e::sql_lines(root, "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'old-boss';"
            "UPDATE tokens SET expires_at = unixepoch() WHERE name = 'temp-boss'");
  // Cases: a non-admin token, the revoked and the expired admin tokens, an unknown and an empty
  // value, boss's token less its last character, and boss's token with a space in front and an x
  // after it, which trimming still leaves wrong.
  for (const std::string& token : {plain, revoked, expired, std::string("zv_nope"), std::string(""),
                                   admin.substr(0, admin.size() - 1), " " + admin + "x"}) {
    auto r = post("/admin/login", "token=" + e2e::form_encode(token));
    EXPECT_EQ(r.status, 303u) << token;
    EXPECT_EQ(r.header("location"), "/admin/login?err=1") << token;
    EXPECT_FALSE(r.has_header("set-cookie")) << token;
  }
  // Refused sign-ins write no audit row.
  EXPECT_TRUE(events().empty());
}

TEST_F(Admin, SignInPage) {
  const std::string form =
      "<form method=post action=/admin/login class=card><label for=token>admin token</label>"
      "<input type=password name=token id=token autofocus><button>sign in</button></form>";
  // Shown only when the query holds err, whatever its value.
  const std::string err_line = "<p class=err>not a valid admin token</p>";
  struct Case {
    std::string target;
    bool shows_error;
  };
  // A query without err, even one with other keys, shows the plain form; err= with no value still
  // shows the error.
  for (const auto& c : std::vector<Case>{{"/admin/login", false}, {"/admin/login?other=1", false},
                                         {"/admin/login?err=", true}, {"/admin/login?err=1", true}}) {
    auto r = server->request("GET", c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.header("content-type"), kHtml);
    EXPECT_TRUE(has(r.body, "<title>sign in \u2014 zelvo</title>"));
    // The error line sits between the heading and the form.
    EXPECT_TRUE(has(r.body, "<body><h1>zelvo admin</h1>" + std::string(c.shows_error ? err_line : "") + form +
                                "</body></html>"))
        << c.target << "\n" << r.body;
    // The sign-in page has no navigation bar.
    EXPECT_FALSE(has(r.body, "<nav>"));
  }
  // Signed in or not, the page is served.
  EXPECT_EQ(get("/admin/login", e2e::admin_sign_in(*server, admin)).status, 200u);
  // A repeated query key is refused by the query reader with 400 and its plain message.
  auto twice = server->request("GET", "/admin/login?err=1&err=2");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `err`");
}

TEST_F(Admin, SignOut) {
  // Without a cookie there is nothing to clear, so there is no Set-Cookie.
  auto without = server->request("POST", "/admin/logout");
  EXPECT_EQ(without.status, 303u);
  EXPECT_EQ(without.header("location"), "/admin/login");
  EXPECT_FALSE(without.has_header("set-cookie"));

  // Any cookie value, even one naming no session, is answered with a clearing cookie.
  auto with = server->request("POST", "/admin/logout", "", cookie("anything"));
  EXPECT_EQ(with.status, 303u);
  EXPECT_EQ(with.header("location"), "/admin/login");
  // An empty value, Max-Age=0 and an expiry in the past, with the same Path=/admin so it replaces
  // the session cookie.
  EXPECT_EQ(with.header("set-cookie"), "zelvo_admin=; Path=/admin; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT");

  // A copy of the cookie kept from before the sign-out no longer opens anything.
  auto kept = e2e::admin_sign_in(*server, admin);
  // A second session of the same token, to show that a sign-out ends only its own session.
  auto other = e2e::admin_sign_in(*server, admin);
  EXPECT_EQ(get("/admin/tokens", kept).status, 200u);
  auto out = server->request("POST", "/admin/logout", "", kept.cookie());
  EXPECT_EQ(out.status, 303u);
  EXPECT_TRUE(out.header("set-cookie").starts_with("zelvo_admin=;")) << out.header("set-cookie");
  // The ended id is refused like no cookie at all: a redirect to the sign-in page.
  auto copied = get("/admin/tokens", kept);
  EXPECT_EQ(copied.status, 303u);
  EXPECT_EQ(copied.header("location"), "/admin/login");
  // Even with the session's own form token, a post under the ended id is redirected, not served.
  EXPECT_EQ(post("/admin/tokens", "name=after", kept).status, 303u);
  // Only that session ended: the other one and the token itself stay valid.
  EXPECT_EQ(get("/admin/tokens", other).status, 200u);
  // The token still works on the API, since ending a session leaves its token alone.
  EXPECT_EQ(server->authed(admin, "GET", "/whoami").status, 200u);
  // The sign-out deleted the ended session's row; the row left is the other session's.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM admin_sessions"), std::vector<std::string>{"1"});
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"1"});
  // Two sign-ins; sign-outs write no audit row.
  EXPECT_EQ(events(), std::vector<std::string>(2, "boss|login|NULL|signed in to the admin UI"));
}

TEST_F(Admin, GuardSendsEveryoneElseToSignIn) {
  std::string plain = e2e::create_token(root, "ana");
  std::string revoked = e2e::create_token(root, "old-boss", true);
  // Signed in before old-boss is revoked, and live stays valid through the loop below.
  const auto live = e2e::admin_sign_in(*server, admin);
  e2e::sql_lines(root, "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'old-boss'");
  struct Case {
    std::string method, path;
  };
  // The admin token itself is no cookie value: only a session id is.
  for (const auto& c : std::vector<Case>{{"GET", "/admin/tokens"}, {"POST", "/admin/tokens"},
                                         {"POST", "/admin/tokens/revoke"}, {"GET", "/admin/nowhere"}}) {
    // No cookie, a non-admin token, a revoked admin token, the live admin token itself, and the
    // live id with a character added or its first one removed.
    for (const std::string& value : {std::string(), plain, revoked, admin, live.id + "x", live.id.substr(1)}) {
      auto headers = value.empty() ? std::map<std::string, std::string>{} : cookie(value);
      auto r = server->request(c.method, c.path, "garbage", headers);  // the guard runs before the form reader
      EXPECT_EQ(r.status, 303u) << c.method << " " << c.path << " " << value;
      EXPECT_EQ(r.header("location"), "/admin/login");
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has_header("set-cookie"));
    }
  }
  // Revoking the signed-in admin's own name ends the session, and the browser is told why.
  EXPECT_EQ(get("/admin/tokens", live).status, 200u);
  // Without confirm=yes the revoke is not done: a 200 page warns that it covers the signed-in
  // token.
  auto asked = post("/admin/tokens/revoke", "name=boss", live);
  EXPECT_EQ(asked.status, 200u);
  EXPECT_TRUE(has(asked.body, "<p class=err>this includes the token you signed in with: this browser will be signed "
                              "out.</p>"))
      << asked.body;
  // The warning page left the session open.
  EXPECT_EQ(get("/admin/tokens", live).status, 200u);
  auto own = post("/admin/tokens/revoke", "name=boss&confirm=yes", live);
  EXPECT_EQ(own.status, 303u);
  // revoked=1 makes the sign-in page say why the browser was signed out.
  EXPECT_EQ(own.header("location"), "/admin/login?revoked=1");
  // Revoking its own token also clears the browser's cookie.
  EXPECT_TRUE(own.header("set-cookie").starts_with("zelvo_admin=; Path=/admin; Max-Age=0")) << own.header("set-cookie");
  // The session ended with its token, so the kept cookie no longer opens the page.
  EXPECT_EQ(get("/admin/tokens", live).status, 303u);
  auto why = server->request("GET", "/admin/login?revoked=1");
  // The revoked line takes the place of the error line, between the heading and the form.
  EXPECT_TRUE(has(why.body, "<h1>zelvo admin</h1><p class=err>signed out: you revoked the token this browser signed "
                            "in with</p><form method=post action=/admin/login"))
      << why.body;
}

// Bodies the form reader refuses: 415 for a missing or wrong Content-Type, 422 for a missing or
// repeated field, each with a plain text reply.
TEST_F(Admin, FormReaderRejections) {
  const std::string needs_form = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  struct Case {
    std::string path, content_type, body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/admin/login", "", "token=x", 415, needs_form},
      {"/admin/login", "text/plain", "token=x", 415, needs_form},
      {"/admin/login", kForm, "tok=x", 422, "Failed to deserialize form body: missing field `token`"},
      {"/admin/login", kForm, "token=a&token=b", 422, "Failed to deserialize form body: duplicate field `token`"},
      {"/admin/tokens", "", "name=x", 415, needs_form},
      {"/admin/tokens", kForm, "admin=1", 422, "Failed to deserialize form body: missing field `name`"},
      {"/admin/tokens/revoke", kForm, "name=a&name=b", 422, "Failed to deserialize form body: duplicate field `name`"},
  };
  // Signed in, so the guard lets the posts through; none of them carries a csrf field, and the
  // expected replies show the form reader refuses them first.
  const auto session = e2e::admin_sign_in(*server, admin);
  for (const auto& c : cases) {
    auto headers = session.cookie();
    // An empty content_type means the header is not sent at all.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    auto r = server->request("POST", c.path, c.body, headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.path << " " << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Nothing was created, and only the sign-in was logged.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens"), std::vector<std::string>{"1"});
  EXPECT_EQ(events(), std::vector<std::string>{"boss|login|NULL|signed in to the admin UI"});
}

TEST_F(Admin, CreateListAndRevokeWithMarkupInTheName) {
  const auto boss = e2e::admin_sign_in(*server, admin);
  // Holds <, & and " to check that each is escaped wherever the name is shown.
  const std::string name = "<script>&\"x\"";
  // Sent padded with spaces and with admin=1; the name is stored trimmed and the token is an admin
  // one.
  auto made = post("/admin/tokens", "name=" + e2e::form_encode("  " + name + "  ") + "&admin=1", boss);
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.header("content-type"), kHtml);
  std::smatch m;
  // Captures the new token: zv_ followed by 64 hex digits.
  std::regex shown(R"(<p><code class=token>(zv_[0-9a-f]{64})</code></p>)");
  ASSERT_TRUE(std::regex_search(made.body, m, shown)) << made.body;
  const std::string token = m[1];
  EXPECT_TRUE(has(made.body, "<title>token created \u2014 zelvo</title>"));
  // In element text, < > and & are escaped and the quotes are left as they are.
  EXPECT_TRUE(has(made.body,
                  "<h1>token for &lt;script&gt;&amp;\"x\"</h1>"
                  "<p>Shown once \u2014 send it to them privately. They run<br>"
                  "<code>zelvo login --server &lt;this server&gt;</code> and paste it.</p>"
                  "<p><code class=token>" + token + "</code></p><p><a href=/admin/tokens>back to tokens</a></p>"))
      << made.body;
  EXPECT_TRUE(has(made.body, "<span class=who>boss"));
  // The name is stored raw, not escaped; a token made in the admin pages has source admin, no
  // expiry and is not revoked.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT name, source, expires_at, revoked_at, is_admin FROM tokens WHERE name <> 'boss'"),
            std::vector<std::string>{name + "|admin|NULL|NULL|1"});
  auto who = server->authed(token, "GET", "/whoami");
  EXPECT_EQ(who.status, 200u);
  // The JSON reply escapes the quotes and leaves < and & as they are.
  EXPECT_EQ(who.body, R"({"name":"<script>&\"x\"","role":"admin","games":null})");

  // A second, normal token for the same name.
  ASSERT_EQ(post("/admin/tokens", "name=" + e2e::form_encode(name), boss).status, 200u);

  auto list = get("/admin/tokens", boss);
  EXPECT_EQ(list.status, 200u);
  // The second cell is the source column; the role follows in each row.
  const std::string row_start = "<tr><td>&lt;script&gt;&amp;\"x\"</td><td>admin</td>";
  const std::string csrf = "<input type=hidden name=csrf value=\"" + boss.csrf + "\">";
  // Inside the quoted attribute the quotes are escaped too, as &quot;.
  const std::string revoke_form =
      "<form method=post action=/admin/tokens/revoke>" + csrf + "<input type=hidden name=name "
      "value=\"&lt;script&gt;&amp;&quot;x&quot;\"><button class=danger>revoke all</button></form>";
  // Each row also revokes its own token alone, by id.
  auto revoke_one = [&](const std::string& role) {
    const auto id = e2e::sql_lines(root, "SELECT id FROM tokens WHERE name <> 'boss' AND role = '" + role + "'");
    EXPECT_EQ(id.size(), 1u);
    return "<form method=post action=/admin/tokens/revoke-id>" + csrf + "<input type=hidden name=id value=" +
           id.at(0) + "><button class=danger>revoke</button></form>";
  };
  // The admin token was used once, for /whoami above.
  EXPECT_TRUE(has(list.body, row_start + "<td>admin</td><td>active</td><td>0m ago</td><td>every game</td><td>0m ago</td><td>" +
                                 revoke_one("admin") + revoke_form))
      << list.body;
  EXPECT_TRUE(has(list.body, row_start + "<td>push</td><td>active</td><td>0m ago</td><td>every game</td><td>never</td><td>" +
                                 revoke_one("push") + revoke_form))
      << list.body;
  // No unescaped <script> anywhere on the page.
  EXPECT_EQ(list.body.find("<script>"), std::string::npos);

  // Revoking the name as the hidden field posts it takes both tokens.
  auto gone = post("/admin/tokens/revoke", "name=" + e2e::form_encode(name) + "&confirm=yes", boss);
  EXPECT_EQ(gone.status, 303u);
  EXPECT_EQ(gone.header("location"), "/admin/tokens");
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 401u);
  // Only boss stays active.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens WHERE revoked_at IS NULL"), std::vector<std::string>{"1"});
  // A revoked row stays listed, but its action cell is empty.
  EXPECT_TRUE(has(get("/admin/tokens", boss).body,
                  row_start + "<td>push</td><td>revoked</td><td>0m ago</td><td>every game</td><td>never</td><td></td></tr>"));

  // Nothing under the name is active any more, so the revoke is refused with 400 before any
  // confirmation.
  auto again = post("/admin/tokens/revoke", "name=" + e2e::form_encode(name), boss);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.header("content-type"), kHtml);
  // The name appears in quotes, its own quotes backslash-escaped and its markup HTML-escaped.
  EXPECT_TRUE(has(again.body, "<p class=err>no active token for \"&lt;script&gt;&amp;\\\"x\\\"\"</p>")) << again.body;
  EXPECT_FALSE(has(again.body, "<nav>"));

  // The audit detail holds the raw name, not the escaped one.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "boss|login|NULL|signed in to the admin UI",
                          "boss|token|NULL|created an admin token for " + name,
                          "boss|token|NULL|created a normal token for " + name,
                          "boss|token|NULL|revoked all tokens of " + name,
                      }));
}

TEST_F(Admin, TokenNameLimits) {
  const auto boss = e2e::admin_sign_in(*server, admin);
  // Messages of the error page; the length is counted in bytes after trimming.
  const std::string length = "token name: 1-64 chars", control = "token name: no control characters";
  struct Case {
    std::string posted;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::string(64, 'n'), ""},
      {"\xc3\xa9" + std::string(62, 'e'), ""},  // 64 bytes
      {"  spaced  ", ""},                        // trimmed first
      {std::string(65, 'n'), length},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\xc3\xa9"; return s; }(), length},  // 66 bytes
      {"   ", length},
      {"", length},
      {"\t\n", length},
      // A line feed or tab inside a name would forge rows and columns of `token list`.
      {"ci\nbot", control},
      {"ci\tadmin\tadmin", control},
      {"bell\x07", control},
      {"del\x7f", control},
  };
  for (const auto& c : cases) {
    auto r = post("/admin/tokens", "name=" + e2e::form_encode(c.posted), boss);
    // Refusals are 400; accepted names get the 200 page.
    EXPECT_EQ(r.status, c.error.empty() ? 200u : 400u) << c.posted;
    if (!c.error.empty()) {
      EXPECT_TRUE(has(r.body, "<h1>error</h1><p class=err>" + c.error + "</p><p><a href=/admin>back</a></p>"))
          << c.posted << "\n" << r.body;
    }
  }
  // Accepted names are stored in order of creation, "spaced" without its spaces.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT name FROM tokens ORDER BY id"),
            (std::vector<std::string>{"boss", std::string(64, 'n'), "\xc3\xa9" + std::string(62, 'e'), "spaced"}));
  EXPECT_EQ(events().size(), 4u);  // the sign-in and three creations
}

TEST_F(Admin, ListShowsExpiryRevocationAndEscapedAdminName) {
  // An admin token whose name holds markup, used to sign in below.
  std::string odd = e2e::create_token(root, "a<b", true);
  e2e::create_token(root, "soon");
  e2e::create_token(root, "later");
  e2e::create_token(root, "past");
  e2e::create_token(root, "dropped");
  // soon expires in 12 hours, later in 3 days and a minute with source p4, past expired a second
  // ago, and dropped is revoked and was created 2 days earlier.
  e2e::sql_lines(root, "UPDATE tokens SET expires_at = unixepoch() + 43200 WHERE name = 'soon';"
            "UPDATE tokens SET expires_at = unixepoch() + 3 * 86400 + 60, source = 'p4' WHERE name = 'later';"
            "UPDATE tokens SET expires_at = unixepoch() - 1 WHERE name = 'past';"
            "UPDATE tokens SET revoked_at = unixepoch(), created_at = created_at - 2 * 86400 WHERE name = 'dropped'");
  // Signing in with odd puts a<b in the page header.
  const auto session = e2e::admin_sign_in(*server, odd);
  auto r = get("/admin/tokens", session);
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<span class=who>a&lt;b<form")) << r.body;
  // The revoke button of the row's own token, then the one of its name.
  auto revoke = [&](const std::string& shown, const std::string& stored) {
    const std::string csrf = "<input type=hidden name=csrf value=\"" + session.csrf + "\">";
    const auto id = e2e::sql_lines(root, "SELECT id FROM tokens WHERE name = '" + stored + "'");
    EXPECT_EQ(id.size(), 1u) << stored;
    return "<form method=post action=/admin/tokens/revoke-id>" + csrf + "<input type=hidden name=id value=" + id.at(0) +
           "><button class=danger>revoke</button></form><form method=post action=/admin/tokens/revoke>" + csrf +
           "<input type=hidden name=name value=\"" + shown + "\"><button class=danger>revoke all</button></form>";
  };
  // None of these tokens was used, and none is limited to some games.
  const std::string unused = "<td>every game</td><td>never</td>";
  // Cells: name, source, role, status, created, games, last used, actions. Half a day reads
  // "expires in 0d" and 3 days plus a minute reads "expires in 3d", so days are rounded down; the
  // revoked row shows 2d ago and has no buttons.
  for (const std::string& row : {
           "<tr><td>soon</td><td>admin</td><td>push</td><td>expires in 0d</td><td>0m ago</td>" + unused + "<td>" + revoke("soon", "soon") + "</td></tr>",
           "<tr><td>later</td><td>p4</td><td>push</td><td>expires in 3d</td><td>0m ago</td>" + unused + "<td>" + revoke("later", "later") + "</td></tr>",
           "<tr><td>past</td><td>admin</td><td>push</td><td>expired</td><td>0m ago</td>" + unused + "<td>" + revoke("past", "past") + "</td></tr>",
           "<tr><td>dropped</td><td>admin</td><td>push</td><td>revoked</td><td>2d ago</td>" + unused + "<td></td></tr>",
           "<tr><td>a&lt;b</td><td>admin</td><td>admin</td><td>active</td><td>0m ago</td>" + unused + "<td>" + revoke("a&lt;b", "a<b") + "</td></tr>",
       })
    EXPECT_TRUE(has(r.body, row)) << row << "\n" << r.body;
  // The page ends with the table and the note on revoking a name.
  EXPECT_TRUE(has(r.body, "</table><p>revoking a name kills every token it holds, on all machines, immediately.</p></body></html>"));
}

}  // namespace
