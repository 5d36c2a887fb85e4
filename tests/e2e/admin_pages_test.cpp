// The dashboard, the builds page with its two actions, and sweeps started from the admin
// pages, end to end against the real binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "server/content/local_files.hpp"
#include "admin_session.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "webhook_receiver.hpp"

namespace {

// The dashboard's line before any sweep: a server alone knows only its own sweeps.
std::string no_sweep_yet() {
  // Picks the wording by backend: when e2e::on_postgres() is true the dashboard speaks of any
  // recorded sweep, otherwise only of this server's run. Tests compare it verbatim with the
  // last-sweep line, so both texts must match the page exactly.
  return e2e::on_postgres() ? "no sweep recorded yet" : "no sweep since this server started";
}

namespace fs = std::filesystem;

// Seconds in a day, used with the ago offsets and e2e::age. For example, 2 * kDay is 172800
// seconds, which the pages show as "2d ago".
constexpr std::int64_t kDay = 86400;
// Sent as Content-Type on every post so the server reads the body as form fields. The guard test
// also sets it on GETs, so a refusal there can only come from the cookie.
const std::string kForm = "application/x-www-form-urlencoded";
// The exact content-type header expected on every HTML page here, including the confirmation and
// error pages.
const std::string kHtml = "text/html; charset=utf-8";

// Drops white space next to tags, where it carries no meaning in these pages.
std::string squeeze(const std::string& html) {
  // The inner replace removes white space before each '<' and the outer one removes it after each
  // '>'. So "</p>\n  <p>" becomes "</p><p>", while "2h ago" between tags keeps its inner space.
  return std::regex_replace(std::regex_replace(html, std::regex(R"(\s+<)"), "<"), std::regex(R"(>\s+)"), ">");
}

// True if the page holds the fragment, white space next to tags aside.
bool has(const std::string& html, const std::string& fragment) {
  // Both sides are squeezed, so an expected fragment such as "game: <a" matches the page's
  // "game:<a" after both lose the space before the tag.
  return squeeze(html).find(squeeze(fragment)) != std::string::npos;
}

// Returns how often the fragment occurs in the page.
std::size_t count(const std::string& html, const std::string& fragment) {
  // Counts raw occurrences, without squeezing, so callers pass a squeezed page when the fragment
  // is written without the renderer's white space.
  std::size_t n = 0;
  // The search resumes one character past each hit, so overlapping occurrences each count.
  for (auto at = html.find(fragment); at != std::string::npos; at = html.find(fragment, at + 1)) ++n;
  return n;
}

// Returns s escaped as element text, as the error page shows messages.
std::string esc_html(const std::string& s) {
  std::string out;
  // Escapes only &, < and >, leaving quotes as they are. This matches messages such as `no active
  // token for "ci-bot"` on the error page. Each character is mapped once, so an '&' from an escape
  // is never escaped again.
  for (char c : s) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

// Returns s as an SQL string literal.
std::string lit(const std::string& s) {
  std::string out = "'";
  // Doubles each single quote, so O'x becomes 'O''x'. This lets arbitrary test text, such as the
  // game a"b<c>&d, be spliced into statements for e2e::sql_exec.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Fields for one builds row. The defaults give a plain, unflagged build of game g on win64 by ana,
// made just now, with NULL version and note. Tests override single fields with designated
// initializers, as in {.game = "h"}.
struct BuildRow {
  std::string game = "g";
  std::string platform = "win64";
  std::optional<std::string> version{};
  // 1536 bytes is what the builds page shows as "1.5 KiB".
  std::uint64_t size = 1536;
  std::uint64_t files = 3;
  std::string by = "ana";
  // Subtracted from unixepoch() inside the INSERT, so the age is measured on the database clock; 3
  // * 3600 renders as "3h ago".
  std::int64_t ago = 0;  // seconds before now
  bool broken = false;
  bool pinned = false;
  std::optional<std::string> note{};
};

// Each test seeds tokens, then calls start(), then seeds builds and streams through SQL. get,
// post, csrf_field and the sweep helpers all need server and session, which only start() sets.
class AdminPages : public ::testing::Test {
 protected:
  // Runs before every test. The store path is only computed here; nothing in it exists until
  // tokens or the server create it.
  void SetUp() override {
    root = dir.path() / "store";
    // The token the session signs in with; its name, boss, is what events record as who and the
    // page header shows.
    admin = e2e::create_token(root, "boss", true);
  }
  // Starts the server and signs the admin in; the sign-in's own event is dropped so that
  // each test sees only the events it causes.
  void start(std::vector<std::string> args = {"--no-gc"}) {
    // emplace destroys any running server before launching the new one. The default --no-gc turns
    // the daily sweep off, so sweeps happen only when a test posts them; the dashboard then says
    // "Daily sweep is off."
    server.emplace(root, std::move(args));
    session = e2e::admin_sign_in(*server, admin);
    e2e::sql_exec(root, "DELETE FROM events WHERE action = 'login'");
  }

  // Builds an admin cookie straight from a token value, without signing in. The guard test shows
  // that even the admin's own token, sent this way, is redirected to the login page.
  std::map<std::string, std::string> cookie(const std::string& value) const {
    return {{"Cookie", "zelvo_admin=" + value}};
  }
  e2e::HttpReply get(const std::string& target) const { return server->request("GET", target, "", session.cookie()); }
  // A form post of the signed-in admin's page: the form token follows the fields.
  e2e::HttpReply post(const std::string& path, const std::string& body) const {
    auto headers = session.cookie();
    headers["Content-Type"] = kForm;
    // The csrf field is always appended last, and an empty body gets no leading '&'. For example,
    // "dry=1" becomes "dry=1&csrf=<token>" and "" becomes "csrf=<token>".
    return server->request("POST", path, body + (body.empty() ? "" : "&") + "csrf=" + session.csrf, headers);
  }
  // The hidden field that starts each form of the session's pages.
  std::string csrf_field() const { return "<input type=hidden name=csrf value=\"" + session.csrf + "\">"; }

  // Runs a query directly on the store's database and joins each row's columns with '|'. So
  // "SELECT broken, pinned" yields "1|0", and a NULL column comes back as the text NULL, as the
  // event expectations show.
  std::vector<std::string> rows(const std::string& query) const {
    std::vector<std::string> out;
    for (const auto& row : e2e::sql_rows(root, query)) {
      std::string line;
      // No separator before the first column, so a one-column query gives plain values such as
      // "2".
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
      out.push_back(line);
    }
    return out;
  }
  // Ordered by seq, so events appear in the order they were written, each as
  // who|action|game|detail.
  std::vector<std::string> events() const { return rows("SELECT who, action, game, detail FROM events ORDER BY seq"); }

  // Registers a build row directly; returns its id in hex. Seeded ids keep tests readable.
  std::string add_build(const std::string& seed, const BuildRow& b) {
    // Hashing the seed gives the same id on every run and keeps ids distinct across seeds. The hex
    // is lower case, which is why tests compare it with lower(hex(...)).
    const std::string id = core::ChunkHash::of(seed).to_hex();
    // An absent optional becomes SQL NULL; a present one becomes a quoted literal.
    auto opt = [](const std::optional<std::string>& v) { return v ? lit(*v) : std::string("NULL"); };
    // Only the row is written: no manifest or chunk files back it, and chunks is fixed at 1. The
    // id goes in as an x'...' blob literal, and broken and pinned go in as 0 or 1.
    e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by, "
                        "created_at, broken, pinned, note) VALUES (x'" + id + "', " + lit(b.game) + ", " +
                            lit(b.platform) + ", " + opt(b.version) + ", " + std::to_string(b.size) + ", " +
                            std::to_string(b.files) + ", 1, " + lit(b.by) + ", unixepoch() - " +
                            std::to_string(b.ago) + ", " + (b.broken ? "1" : "0") + ", " + (b.pinned ? "1" : "0") +
                            ", " + opt(b.note) + ")");
    return id;
  }
  void add_stream(const std::string& game, const std::string& name, const std::string& platform,
                  const std::string& id, std::int64_t ago) {
    // Writes the current pointer and one history row in a single exec. The pointer's updated_at is
    // offset by ago, while the history row takes the table's default set time.
    e2e::sql_exec(root, "INSERT INTO streams (game, name, platform, build_id, updated_at) VALUES (" + lit(game) +
                            ", " + lit(name) + ", " + lit(platform) + ", x'" + id + "', unixepoch() - " +
                            std::to_string(ago) + ");"
                            "INSERT INTO stream_history (game, name, platform, build_id) VALUES (" + lit(game) +
                            ", " + lit(name) + ", " + lit(platform) + ", x'" + id + "')");
  }

  e2e::TempDir dir;
  fs::path root;
  std::string admin;
  // Empty until start(); reset between cases in the retention test so each case runs a fresh
  // process.
  std::optional<e2e::ServerProcess> server;
  // Holds the sign-in's cookie and form token; get and post send them on every request.
  e2e::AdminSession session;
};

// Eight admin routes, each tried with four credentials: no cookie, a plain token, a revoked token
// and the active admin token passed raw as the cookie. Each of the 32 requests must be redirected
// to the login page with an empty body and no effect.
TEST_F(AdminPages, GuardKeepsEveryoneElseOut) {
  std::string plain = e2e::create_token(root, "ana");
  std::string revoked = e2e::create_token(root, "old-boss", true);
  // Revoked before start, so old-boss is already revoked by the time the server answers any
  // request.
  e2e::sql_exec(root, "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'old-boss'");
  start();
  const std::string id = add_build("b", {});
  add_stream("g", "main", "win64", id, 0);
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/admin", ""},
      {"GET", "/admin/builds", ""},
      {"POST", "/admin/builds/flag", "id=" + id + "&action=pin&game="},
      {"POST", "/admin/streams/remove", "game=g&name=main&platform=win64&confirm=yes"},
      {"POST", "/admin/streams/point", "game=g&name=main&platform=win64&id=" + id + "&confirm=yes"},
      {"POST", "/admin/gc", "confirm=yes"},
      {"GET", "/admin/builds/" + id, ""},
      {"GET", "/admin/streams/history?game=g&name=main&platform=win64", ""},
  };
  for (const auto& c : cases) {
    // An empty string stands for "send no cookie header at all".
    for (const std::string& token : {std::string(), plain, revoked, admin}) {
      auto headers = token.empty() ? std::map<std::string, std::string>{} : cookie(token);
      headers["Content-Type"] = kForm;
      auto r = server->request(c.method, c.path, c.body, headers);
      EXPECT_EQ(r.status, 303u) << c.method << " " << c.path << " " << token;
      EXPECT_EQ(r.header("location"), "/admin/login");
      EXPECT_EQ(r.body, "");
    }
  }
  // The attempts posted a pin, a stream removal, a pointer move and a confirmed sweep; none of
  // them may have changed a row or written an event.
  EXPECT_EQ(rows("SELECT pinned FROM builds"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT count(*) FROM streams"), std::vector<std::string>{"1"});
  EXPECT_TRUE(events().empty());
  // HEAD is served by the GET route, behind the same guard.
  EXPECT_EQ(server->request("HEAD", "/admin").status, 303u);
  // HEAD to the dashboard answers 200 with an empty body only with the signed-in session's cookie.
  auto head = server->request("HEAD", "/admin", "", session.cookie());
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

TEST_F(AdminPages, DashboardOfAnEmptyStore) {
  // gone is revoked below and late is expired below, to show which of the two still counts as an
  // active token.
  e2e::create_token(root, "gone", true);
  e2e::create_token(root, "late");
  // expires_at one second in the past makes late expired but not revoked.
  e2e::sql_exec(root, "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'gone';"
                      "UPDATE tokens SET expires_at = unixepoch() - 1 WHERE name = 'late'");
  start();
  auto r = get("/admin");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), kHtml);
  EXPECT_TRUE(has(r.body, "<title>dashboard \u2014 zelvo</title>"));
  EXPECT_TRUE(has(r.body, "<span class=who>boss<form method=post action=/admin/logout"));
  // An empty store reads 0 B and 0 chunks; the nav ends right before the heading and the cards.
  EXPECT_TRUE(has(r.body, "</nav><h1>dashboard</h1><div class=cards>"
                          "<div class=card><b>0 B</b><span>store (0 chunks, deduped)</span></div>"))
      << r.body;
  // The free space belongs to whatever disk the test runs on: only its form is fixed.
  EXPECT_TRUE(std::regex_search(squeeze(r.body),
                                std::regex(R"(<div class=card><b>\d+(\.\d+)? (B|KiB|MiB|GiB|TiB)</b><span>disk free</span></div>)")))
      << r.body;
  // Revoked counts out, expired but unrevoked counts in.
  EXPECT_TRUE(has(r.body, "<div class=card><b>2</b><span>active tokens</span></div></div>"));
  // With the default --no-gc and no retention flags, the rules read 14 per stream and 7d. The
  // games and activity tables hold only their header rows, and the gc form carries the session's
  // csrf field first.
  EXPECT_TRUE(has(r.body,
                  "<h2>games</h2><table><tr><th>game</th><th>builds</th><th>streams</th><th>content (pre-dedup)</th></tr>"
                  "</table><h2>garbage collection</h2>"
                  "<p>keeps: current stream pointers, last 14 per stream, pinned builds,<br>anything younger than 7d; "
                  "files younger than 24h are never touched.<br>Daily sweep is off.</p>"
                  "<p>" + no_sweep_yet() + "</p>"
                  "<form method=post action=/admin/gc>" + csrf_field() + "<button name=dry value=1>dry run</button>"
                  "<button class=danger>run now</button></form>"
                  "<h2>recent activity</h2><table><tr><th>when</th><th>who</th><th>action</th><th>game</th><th>detail</th></tr>"
                  "</table></body></html>"))
      << r.body;
}

TEST_F(AdminPages, DashboardShowsTheServersRetentionRules) {
  struct Case {
    std::vector<std::string> args;
    std::string rules;
  };
  // The second case omits --no-gc, so its text ends "Daily sweep is on." A history of 0 is still
  // shown as "last 0 per stream".
  const std::vector<Case> cases = {
      {{"--no-gc", "--keep-days", "30", "--keep-history", "3"},
       "last 3 per stream, pinned builds,<br>anything younger than 30d; files younger than 24h are never touched.<br>"
       "Daily sweep is off."},
      {{"--keep-days", "1", "--keep-history", "0"},
       "last 0 per stream, pinned builds,<br>anything younger than 1d; files younger than 24h are never touched.<br>"
       "Daily sweep is on."},
  };
  for (const auto& c : cases) {
    // start() signs in again on each new server, so the session never carries over between cases.
    start(c.args);
    auto r = get("/admin");
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(has(r.body, "<p>keeps: current stream pointers, " + c.rules + "</p>")) << r.body;
    // Stops the server so the next case's start launches a new process with its own arguments.
    server.reset();
  }
}

TEST_F(AdminPages, DashboardCountsTheStoreAndListsGamesAndEvents) {
  start();
  // Opens the same store directly while the server runs. Chunks written this way bypass the
  // server's count; the page walks them here only because nothing has counted the store yet.
  auto store = server::disk::LocalStore::open(root);
  ASSERT_TRUE(store.has_value());
  // 1000 + 500 + 36 = 1536 bytes in three distinct chunks, expected as "1.5 KiB" and "3 chunks".
  for (std::size_t size : {1000u, 500u, 36u}) {
    std::string bytes(size, 'c');
    ASSERT_TRUE(store->put_chunk(core::ChunkHash::of(bytes), bytes).has_value());
  }
  // Carries a quote, both angle brackets and an ampersand, to check escaping both in the href
  // attribute and in cell text.
  const std::string odd = "a\"b<c>&d";  // reachable only by writing the database directly
  // For game odd the expected figures are 2 builds, 1 stream and 1024 + 2048 = 3072 bytes, shown
  // as 3.0 KiB. Game zed has 1 build, no stream and 10 B.
  add_build("o1", {.game = odd, .size = 1024});
  const std::string o2 = add_build("o2", {.game = odd, .size = 2048});
  add_stream(odd, "main", "win64", o2, 0);
  add_build("z1", {.game = "zed", .size = 10});

  // 60 plain events, then one full of markup; the newest 50 are listed.
  std::string inserts;
  // Odd i gets a NULL game, shown as an empty cell; even i gets 'g'. So e60 has game g and e59 is
  // empty.
  for (int i = 1; i <= 60; ++i)
    inserts += "INSERT INTO events (who, action, game, detail) VALUES ('ana', 'push', " +
               std::string(i % 2 ? "NULL" : "'g'") + ", 'e" + std::to_string(i) + "');";
  // Although its time is two hours back, this event is written last and is listed first. Recent
  // activity therefore follows write order, not the at column.
  inserts += "INSERT INTO events (at, who, action, game, detail) VALUES (unixepoch() - 7200, '<who>', 'a&b', " +
             lit(odd) + ", '<script>alert(\"x\")</script> & more')";
  e2e::sql_exec(root, inserts);

  auto r = get("/admin");
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "<div class=card><b>1.5 KiB</b><span>store (3 chunks, deduped)</span></div>")) << r.body;
  EXPECT_TRUE(has(r.body,
                  "<th>content (pre-dedup)</th></tr>"
                  "<tr><td><a href=\"/admin/builds?game=a&quot;b&lt;c&gt;&amp;d\">a\"b&lt;c&gt;&amp;d</a></td>"
                  "<td>2</td><td>1</td><td>3.0 KiB</td></tr>"
                  "<tr><td><a href=\"/admin/builds?game=zed\">zed</a></td><td>1</td><td>0</td><td>10 B</td></tr></table>"))
      << r.body;

  // Cut from the activity heading on and squeezed, so count sees "<tr><td>" without white space
  // between the tags.
  const std::string activity = squeeze(r.body.substr(r.body.find("<h2>recent activity</h2>")));
  // 50 rows: the markup event plus e60 down to e12, which is 1 + 49. That puts e12 last and leaves
  // e11 out.
  EXPECT_EQ(count(activity, "<tr><td>"), 50u);
  EXPECT_TRUE(has(activity,
                  "<th>detail</th></tr><tr><td>2h ago</td><td>&lt;who&gt;</td><td>a&amp;b</td><td>a\"b&lt;c&gt;&amp;d</td>"
                  "<td>&lt;script&gt;alert(\"x\")&lt;/script&gt; &amp; more</td></tr>"
                  "<tr><td>0m ago</td><td>ana</td><td>push</td><td>g</td><td>e60</td></tr>"
                  "<tr><td>0m ago</td><td>ana</td><td>push</td><td></td><td>e59</td></tr>"))
      << activity;
  EXPECT_TRUE(has(activity, "<td>e12</td></tr></table>")) << activity;
  EXPECT_FALSE(has(activity, "<td>e11</td>"));
  // No raw script tag anywhere on the page; every field of the markup event is escaped.
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
}

// The store's figures come from the count the server keeps as chunks arrive, which each sweep's
// walk corrects; the page walks the store only while nothing has counted it.
TEST_F(AdminPages, DashboardCountsChunksAsTheyArriveAndSweepsCorrectTheCount) {
  start();
  const std::string token = e2e::create_token(root, "ana");
  // Returns "size in count" from the store card, or the status and body when the card cannot be
  // found, so a failure message shows what the page said.
  auto card = [&] {
    auto r = get("/admin");
    std::smatch m;
    if (r.status != 200 ||
        !std::regex_search(r.body, m, std::regex("<div class=card><b>([^<]*)</b><span>store \\(([0-9]+) chunks")))
      return "status " + std::to_string(r.status) + ": " + r.body;
    return m[1].str() + " in " + m[2].str();
  };
  // Uploads a chunk of size copies of fill under its own hash, authenticated as ana, and returns
  // the status.
  auto put = [&](std::size_t size, char fill) {
    const std::string bytes(size, fill);
    return server->authed(token, "PUT", "/chunks/" + core::ChunkHash::of(bytes).to_hex(), bytes).status;
  };
  EXPECT_EQ(card(), "0 B in 0");  // walked once: nothing had counted the store

  // The fourth upload repeats the first chunk. Three distinct chunks of 1000 + 500 + 36 bytes make
  // 1536 B, which is 1.5 KiB.
  for (auto [size, fill] : {std::pair{1000u, 'a'}, {500u, 'b'}, {36u, 'c'}, {1000u, 'a'}})
    ASSERT_EQ(put(size, fill), 200u);
  EXPECT_EQ(card(), "1.5 KiB in 3");  // the repeated chunk is stored, and counted, once

  // Written behind the server's back: the page does not walk the store to find it...
  auto store = server::disk::LocalStore::open(root);
  ASSERT_TRUE(store.has_value());
  // 2048 bytes written straight to disk; the server's count does not see them until a sweep walks
  // the store.
  const std::string behind(2048, 'd');
  ASSERT_TRUE(store->put_chunk(core::ChunkHash::of(behind), behind).has_value());
  EXPECT_EQ(card(), "1.5 KiB in 3");
  // ...a sweep's walk does, a dry one too.
  ASSERT_EQ(post("/admin/gc", "dry=1").status, 200u);
  // The dry sweep's walk adds the hidden chunk: 1536 + 2048 = 3584 B, which is 3.5 KiB in 4
  // chunks.
  EXPECT_EQ(card(), "3.5 KiB in 4");

  // A real sweep removes the unreferenced chunks past the grace and leaves the rest counted.
  for (const auto& e : fs::recursive_directory_iterator(root / "objects"))
    if (e.is_regular_file() && e.path().filename().string().size() == 30 && e.file_size() != 36)
      e2e::age(e.path(), 3 * 86400);
  // No builds exist, so every chunk is unreferenced. The loop above aged every chunk file except
  // the 36-byte one by three days, so only that one is still inside the 24h grace and stays.
  ASSERT_EQ(post("/admin/gc", "confirm=yes").status, 200u);
  EXPECT_EQ(card(), "36 B in 1");
  // A chunk uploaded after the sweep is counted on arrival: 36 + 500 = 536 B in 2 chunks.
  ASSERT_EQ(put(500, 'b'), 200u);
  EXPECT_EQ(card(), "536 B in 2");
}

TEST_F(AdminPages, FailuresBehindThePages) {
  start();
  const std::string id = add_build("b", {});
  add_stream("g", "main", "win64", id, 0);
  // An event that should show on the dashboard, until its table is dropped below.
  e2e::sql_exec(root, "INSERT INTO events (who, action, detail) VALUES ('ana', 'push', 'x')");
  // A query that fails leaves its own section empty; the page still answers.
  e2e::sql_exec(root, "DROP TABLE events; DROP TABLE builds");
  // With events and builds gone, the dashboard still answers 200. The tokens card reads 1, since
  // boss is the only token, and the games and activity tables end right after their headers.
  auto dash = get("/admin");
  EXPECT_EQ(dash.status, 200u);
  EXPECT_TRUE(has(dash.body, "<div class=card><b>1</b><span>active tokens</span></div>"));
  EXPECT_TRUE(has(dash.body, "<th>content (pre-dedup)</th></tr></table>")) << dash.body;
  EXPECT_TRUE(has(dash.body, "<th>game</th><th>detail</th></tr></table></body>")) << dash.body;
  auto builds = get("/admin/builds");
  EXPECT_EQ(builds.status, 200u);
  // With builds gone, the game filter offers only "all". The streams table still lists main, since
  // streams was not dropped.
  EXPECT_TRUE(has(builds.body, "<p class=filters>game: <a href=/admin/builds class=on>all</a></p>")) << builds.body;
  EXPECT_TRUE(has(builds.body, "<td>main</td>"));
  EXPECT_TRUE(has(builds.body, "<th>note</th><th>actions</th></tr></table></body>"));

  // A store that cannot be listed gives the error page and nothing else: a store nothing has
  // counted yet, which the page has to walk.
  e2e::sql_exec(root, "DELETE FROM store_count");
  fs::remove_all(root / "objects");
  e2e::write_file(root / "objects", "not a directory");
  auto broken = get("/admin");
  // The whole page is replaced by the error page with status 400 and a back link to the dashboard.
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.header("content-type"), kHtml);
  EXPECT_TRUE(has(broken.body, "<body><h1>error</h1><p class=err>store scan failed</p><p><a href=/admin>back</a></p>"
                               "</body></html>"))
      << broken.body;
}

TEST_F(AdminPages, BuildsPageWithAndWithoutAFilter) {
  start();
  const std::string b1 = add_build("b1", {.version = "1.0", .ago = 2 * kDay});
  // b2 is 5 * 1048576 bytes, shown as 5.0 MiB, and is both broken and pinned. Its uploader and
  // note carry markup that must come out escaped.
  const std::string b2 = add_build("b2", {.size = 5 * 1048576, .files = 12, .by = "<i>", .ago = 3 * 3600,
                                          .broken = true, .pinned = true, .note = "<b>\"hot\" & cold</b>"});
  const std::string b3 = add_build("b3", {.game = "h", .platform = "ps5", .version = "<v>", .ago = 5 * kDay,
                                          .pinned = true});
  // main/win64 was updated a day ago, so its row reads "1d ago"; the other two streams read "0m
  // ago".
  add_stream("g", "main", "win64", b1, kDay);
  add_stream("g", "a\"b<c>", "x&y", b2, 0);
  add_stream("h", "main", "ps5", b3, 0);

  // The buttons post the action word and say what they do.
  auto label = [](const std::string& a) { return a == "ok" ? "mark ok" : a == "broken" ? "mark broken" : a; };
  // A build's first button toggles broken (ok when broken, else broken) and its second toggles the
  // pin. So b2, broken and pinned, gets ok and unpin, while b1 gets broken and pin. The game field
  // echoes the current filter, empty when none is set.
  auto flag_form = [&](const std::string& id, const std::string& game, const std::string& a, const std::string& b) {
    return "<form method=post action=/admin/builds/flag>" + csrf_field() + "<input type=hidden name=id value=\"" + id +
           "\"><input type=hidden name=game value=\"" + game + "\"><button name=action value=" + a + ">" + label(a) +
           "</button><button name=action value=" + b + ">" + label(b) + "</button></form>";
  };
  // Links show the first 8 hex characters of the id.
  auto link = [](const std::string& id) { return "<a href=/admin/builds/" + id + ">" + id.substr(0, 8) + "</a>"; };
  auto history = [](const std::string& query) { return "<a href=\"/admin/streams/history?" + query + "\">history</a>"; };
  // The arguments are the already attribute-escaped texts the page prints, such as
  // a&quot;b&lt;c&gt; for the stream a"b<c>.
  auto remove_form = [this](const std::string& game, const std::string& name, const std::string& platform) {
    return "<form method=post action=/admin/streams/remove>" + csrf_field() +
           "<input type=hidden name=game value=\"" + game +
           "\"><input type=hidden name=name value=\"" + name + "\"><input type=hidden name=platform value=\"" +
           platform + "\"><button class=danger>remove</button></form>";
  };
  const std::string b1_row = "<tr><td class=mono title=\"" + b1 + "\">" + link(b1) +
                             "</td><td>g</td><td>win64</td><td>1.0</td><td>1.5 KiB</td><td>3</td><td>ana</td>"
                             "<td>2d ago</td><td></td><td></td><td>";
  // A missing version shows as "-". Both flags are listed as "broken, pinned", and in the escaped
  // note the quotes stay literal.
  const std::string b2_row = "<tr><td class=mono title=\"" + b2 + "\">" + link(b2) +
                             "</td><td>g</td><td>win64</td><td>-</td><td>5.0 MiB</td><td>12</td><td>&lt;i&gt;</td>"
                             "<td>3h ago</td><td>broken, pinned</td><td>&lt;b&gt;\"hot\" &amp; cold&lt;/b&gt;</td><td>";
  const std::string b3_row = "<tr><td class=mono title=\"" + b3 + "\">" + link(b3) +
                             "</td><td>h</td><td>ps5</td><td>&lt;v&gt;</td><td>1.5 KiB</td><td>3</td><td>ana</td>"
                             "<td>5d ago</td><td>pinned</td><td></td><td>";
  // The streams come before the builds. The expected order, the odd stream before main within g
  // and then h, is fixed by these expectations.
  const std::string streams_head =
      "<h2>streams</h2><table><tr><th>game</th><th>stream</th><th>platform</th><th>build</th><th>version</th>"
      "<th>updated</th><th>actions</th></tr>";
  const std::string builds_head =
      "<h2>builds</h2><table><tr><th>id</th><th>game</th><th>platform</th><th>version</th><th>size</th>"
      "<th>files</th><th>by</th><th>age</th><th>state</th><th>note</th><th>actions</th></tr>";
  // Each stream shows its build's version and links its history; the query is percent-encoded.
  const std::string odd_stream = "<tr><td>g</td><td>a\"b&lt;c&gt;</td><td>x&amp;y</td><td class=mono>" + link(b2) +
                                 "</td><td>-</td><td>0m ago</td><td>" +
                                 history("game=g&amp;name=a%22b%3Cc%3E&amp;platform=x%26y") +
                                 remove_form("g", "a&quot;b&lt;c&gt;", "x&amp;y") + "</td></tr>";
  // The history link's query is percent-encoded in the odd stream's case (a%22b%3Cc%3E, x%26y),
  // and its separators appear as &amp; inside the href.
  const std::string main_stream = "<tr><td>g</td><td>main</td><td>win64</td><td class=mono>" + link(b1) +
                                  "</td><td>1.0</td><td>1d ago</td><td>" +
                                  history("game=g&amp;name=main&amp;platform=win64") +
                                  remove_form("g", "main", "win64") + "</td></tr>";
  const std::string h_stream = "<tr><td>h</td><td>main</td><td>ps5</td><td class=mono>" + link(b3) +
                               "</td><td>&lt;v&gt;</td><td>0m ago</td><td>" +
                               history("game=h&amp;name=main&amp;platform=ps5") + remove_form("h", "main", "ps5") +
                               "</td></tr>";

  // No filter, or an empty one: everything, newest build first.
  for (const std::string target : {"/admin/builds", "/admin/builds?game="}) {
    // An empty game parameter is treated like no filter: the same page, with "all" on.
    auto r = get(target);
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.header("content-type"), kHtml);
    EXPECT_TRUE(has(r.body, "<title>builds \u2014 zelvo</title>"));
    // Builds are listed newest first: b2 (3h), then b1 (2d), then b3 (5d).
    EXPECT_TRUE(has(r.body,
                    "</nav><h1>builds</h1><p class=filters>game: <a href=/admin/builds class=on>all</a> "
                    "<a href=\"/admin/builds?game=g\" >g</a> <a href=\"/admin/builds?game=h\" >h</a></p>" +
                        streams_head + odd_stream + main_stream + h_stream + "</table>" + builds_head + b2_row +
                        flag_form(b2, "", "ok", "unpin") + "</td></tr>" + b1_row + flag_form(b1, "", "broken", "pin") +
                        "</td></tr>" + b3_row + flag_form(b3, "", "broken", "unpin") + "</td></tr></table></body>"))
        << target << "\n" << r.body;
    // b2's uploader "<i>" must appear only escaped.
    EXPECT_EQ(r.body.find("<i>"), std::string::npos);
  }

  // Filtered on g: its link is on, and the flag forms carry the filter back.
  auto g = get("/admin/builds?game=g");
  // Filtering on g drops h's stream and b3's row, and each flag form carries game g so its
  // redirect comes back to this filter.
  EXPECT_TRUE(has(g.body, "<p class=filters>game: <a href=/admin/builds >all</a> "
                          "<a href=\"/admin/builds?game=g\" class=on>g</a> <a href=\"/admin/builds?game=h\" >h</a></p>" +
                              streams_head + odd_stream + main_stream + "</table>" + builds_head + b2_row +
                              flag_form(b2, "g", "ok", "unpin") + "</td></tr>" + b1_row +
                              flag_form(b1, "g", "broken", "pin") + "</td></tr></table>"))
      << g.body;

  // A game nobody has: empty tables, no link on.
  auto none = get("/admin/builds?game=nope");
  // An unknown game is not an error: 200 with empty tables and no filter link marked on.
  EXPECT_EQ(none.status, 200u);
  EXPECT_TRUE(has(none.body, "<a href=/admin/builds >all</a>"));
  EXPECT_EQ(count(none.body, "class=on"), 0u);
  EXPECT_TRUE(has(none.body, streams_head + "</table>" + builds_head + "</table>"));

  // A repeated game parameter is refused before any page is built, with a plain-text message from
  // query parsing.
  auto twice = get("/admin/builds?game=g&game=h");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `game`");
}

TEST_F(AdminPages, BuildsPageListsTheNewest100) {
  start();
  std::vector<std::string> ids;
  // n0 is the newest and n149 is 149 minutes old; "other", of game h, is made just now as well.
  for (int i = 0; i < 150; ++i) ids.push_back(add_build("n" + std::to_string(i), {.ago = i * 60}));
  add_build("other", {.game = "h"});
  for (const std::string target : {"/admin/builds?game=g", "/admin/builds"}) {
    auto r = get(target);
    // Both with and without the filter, the table stops at 100 rows.
    EXPECT_EQ(count(r.body, "<td class=mono title="), 100u) << target;
  }
  auto r = get("/admin/builds?game=g");
  EXPECT_NE(r.body.find("title=\"" + ids[0] + "\""), std::string::npos);
  EXPECT_NE(r.body.find("title=\"" + ids[99] + "\""), std::string::npos);
  // With the filter, the cut falls between n99 and n100, the 101st newest build of g.
  EXPECT_EQ(r.body.find("title=\"" + ids[100] + "\""), std::string::npos);
}

TEST_F(AdminPages, FlagAction) {
  start();
  const std::string id = add_build("b", {});
  std::string upper = id;
  // An upper-case copy of the id, used to show that id hex is accepted in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed id that no build has.
  const std::string unknown = core::ChunkHash::of("nobody").to_hex();
  struct Case {
    std::string body;
    unsigned status;
    std::string location_or_error;
    std::string flags_after;  // broken|pinned
  };
  // The cases run in order against one build, and each expected flag pair follows from all the
  // posts before it. A redirect goes back to the builds page with the posted filter.
  const std::vector<Case> cases = {
      {"id=" + id + "&action=broken&game=", 303, "/admin/builds", "1|0"},
      {"id=" + id + "&action=pin&game=g", 303, "/admin/builds?game=g", "1|1"},
      {"id=" + id + "&action=pin&game=g", 303, "/admin/builds?game=g", "1|1"},  // already pinned: still a match
      {"id=" + upper + "&action=ok&game=" + e2e::form_encode("a b&c/\xc3\xa9\r\n<"), 303,
       "/admin/builds?game=a%20b%26c%2F%C3%A9%0D%0A%3C", "0|1"},
      {"id=" + id + "&action=unpin&game=", 303, "/admin/builds", "0|0"},
      {"id=" + id + "&action=Pin&game=", 400, "bad action", "0|0"},
      {"id=" + id.substr(0, 31) + "&action=pin&game=", 400, "bad build id", "0|0"},
      {"id=zz&action=Pin&game=", 400, "bad build id", "0|0"},
      {"id=" + unknown + "&action=pin&game=", 400, "unknown build", "0|0"},
  };
  // Refused posts must leave the flags exactly as the last accepted one set them.
  for (const auto& c : cases) {
    auto r = post("/admin/builds/flag", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 303) {
      EXPECT_EQ(r.header("location"), c.location_or_error) << c.body;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.header("content-type"), kHtml);
      EXPECT_TRUE(has(r.body, "<h1>error</h1><p class=err>" + c.location_or_error + "</p>")) << c.body << "\n" << r.body;
    }
    EXPECT_EQ(rows("SELECT broken, pinned FROM builds"), std::vector<std::string>{c.flags_after}) << c.body;
  }
  // Omitting game is refused at form parsing with 422, so the field is required even though it may
  // be empty.
  auto missing = post("/admin/builds/flag", "id=" + id + "&action=pin");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(missing.body, "Failed to deserialize form body: missing field `game`");

  // Only the changes are logged, without a game, the id in lower case.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "boss|flag|NULL|" + id + ": broken",
                          "boss|flag|NULL|" + id + ": pin",
                          "boss|flag|NULL|" + id + ": pin",
                          "boss|flag|NULL|" + id + ": ok",
                          "boss|flag|NULL|" + id + ": unpin",
                      }));
}

// Three streams share one build, so removing streams must leave that build in place.
TEST_F(AdminPages, RemoveStreamAction) {
  start();
  const std::string id = add_build("b", {});
  add_stream("g", "main", "win64", id, 0);
  add_stream("g", "main", "ps5", id, 0);
  add_stream("g", "a\"b<c>", "x&y", id, 0);

  auto r = post("/admin/streams/remove", "game=g&name=main&platform=win64&confirm=yes");
  EXPECT_EQ(r.status, 303u);
  // After a removal the admin is sent back to the builds page filtered on the stream's game.
  EXPECT_EQ(r.header("location"), "/admin/builds?game=g");
  // The hidden fields post the stored text back, however odd.
  auto odd = post("/admin/streams/remove",
                  "game=g&name=" + e2e::form_encode("a\"b<c>") + "&platform=" + e2e::form_encode("x&y") + "&confirm=yes");
  EXPECT_EQ(odd.status, 303u);
  EXPECT_EQ(odd.header("location"), "/admin/builds?game=g");

  // The same stream a second time no longer exists: 400 with the error page.
  auto again = post("/admin/streams/remove", "game=g&name=main&platform=win64&confirm=yes");
  EXPECT_EQ(again.status, 400u);
  EXPECT_TRUE(has(again.body, "<p class=err>no such stream</p>")) << again.body;

  // Both removed streams are gone from the pointers and from their history, leaving only main/ps5.
  EXPECT_EQ(rows("SELECT name, platform FROM streams"), std::vector<std::string>{"main|ps5"});
  EXPECT_EQ(rows("SELECT name, platform FROM stream_history"), std::vector<std::string>{"main|ps5"});
  EXPECT_EQ(rows("SELECT count(*) FROM builds"), std::vector<std::string>{"1"});
  // Each removal is logged under the game as "removed name/platform", with the stored text as is.
  EXPECT_EQ(events(), (std::vector<std::string>{"boss|stream|g|removed main/win64",
                                                "boss|stream|g|removed a\"b<c>/x&y"}));
  auto page = get("/admin/builds?game=g");
  EXPECT_FALSE(has(page.body, "<td>win64</td><td class=mono>"));
  // The builds page now shows only the ps5 pointer for main.
  EXPECT_TRUE(has(page.body, "<td>ps5</td><td class=mono>"));
}

// Seeds two month-old builds before the server starts. dead is unpinned and on no stream; its
// chunks of 1000 and 536 bytes make 1.5 KiB. kept is pinned and holds one 100-byte chunk. With the
// default 7d keep and 24h grace, a sweep should remove dead's build and two chunks and keep one
// chunk of 100 B.
class AdminSweep : public AdminPages {
 protected:
  void SetUp() override {
    AdminPages::SetUp();
    auto s = server::disk::LocalStore::open(root);
    ASSERT_TRUE(s.has_value());
    // A second handle on the store, for writing files and listing chunks from the test.
    store.emplace(*s);
    dead = build("dead", {1000, 536}, false);
    build("kept", {100}, true);
    // Started only after both builds and their files exist.
    start();
  }

  // Stores the chunks and manifest of a month-old build, files two days old; returns its id.
  std::string build(const std::string& name, const std::vector<std::size_t>& sizes, bool pinned) {
    core::FileEntry f{name + ".pak", {}};
    for (std::size_t size : sizes) {
      // Each chunk starts with the build's name and is padded with dots to exactly size bytes, so
      // chunks of different builds never share a hash.
      std::string bytes = name + std::string(size - name.size(), '.');
      auto h = core::ChunkHash::of(bytes);
      EXPECT_TRUE(store->put_chunk(h, bytes).has_value());
      // Two days old puts the file past the 24h grace that protects young files.
      e2e::age(store->chunk_path(h), 2 * kDay);
      f.chunks.push_back({h, static_cast<std::uint32_t>(size)});
    }
    // The manifest's id doubles as the build's id in the builds row below.
    auto id = store->put_manifest(core::Manifest{{f}});
    EXPECT_TRUE(id.has_value());
    e2e::age(store->manifest_path(*id), 2 * kDay);
    // created_at is 30 days back, older than the 7d keep, so only the pin or a stream pointer
    // could keep the build.
    e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by, created_at, pinned) "
                        "VALUES (x'" + id->to_hex() + "', 'g', 'win64', 1, 1, 1, 'ana', unixepoch() - 30 * 86400, " +
                            (pinned ? "1" : "0") + ")");
    return id->to_hex();
  }
  // The dashboard's line for a sweep a moment ago: on a database servers share it also names
  // the server that swept.
  std::string swept_just_now(const std::string& what) const {
    // For example, on a shared database this gives "last sweep 0m ago on <host>:<port>: removed 1
    // builds, 2 chunks (1.5 KiB)"; otherwise the part from " on" to the port is left out.
    return "last sweep 0m ago" + (e2e::on_postgres() ? " on " + host_name() + ":" + std::to_string(server->port()) : "") +
           ": " + what;
  }
  static std::string host_name() {
    // Zero-filled, with one byte held back from gethostname, so the buffer stays NUL-terminated
    // even if the name is cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
  std::string last_sweep() const {
    std::smatch m;
    const std::string body = get("/admin").body;
    // Captures the paragraph between the retention rules and the gc form, which is where the
    // dashboard prints the last-sweep line.
    return std::regex_search(body, m, std::regex("</p>\\s*<p>([^<]*)</p>\\s*<form method=post action=/admin/gc>"))
               ? m[1].str()
               : "(no last-sweep line)";
  }
  std::size_t chunk_files() const {
    // Listing the store directly; a failed listing counts as zero files.
    auto listed = store->chunks();
    return listed ? listed->size() : 0;
  }

  std::optional<server::disk::LocalStore> store;
  std::string dead;
};

TEST_F(AdminSweep, DryRunsChangeNothing) {
  // An empty dry value also selects the dry run, so the field's presence, not its value, decides.
  for (const std::string body : {"dry=1", "dry="}) {
    auto r = post("/admin/gc", body);
    ASSERT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.header("content-type"), kHtml);
    EXPECT_TRUE(has(r.body, "<title>gc \u2014 zelvo</title>"));
    // The dry run reports the same figures a real sweep would, with "would remove".
    EXPECT_TRUE(has(r.body, "</nav><h1>gc dry run</h1><p>would remove 1 builds and 2 chunks (1.5 KiB); keeping 1 "
                            "chunks (100 B).</p><p><a href=/admin>back to dashboard</a></p></body></html>"))
        << r.body;
  }
  // A dry run writes no event, records no sweep, and removes no build or chunk file.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(last_sweep(), no_sweep_yet());
  EXPECT_EQ(rows("SELECT count(*) FROM builds"), std::vector<std::string>{"2"});
  EXPECT_EQ(chunk_files(), 3u);
}

TEST_F(AdminSweep, RealSweepsReportLogAndUpdateTheDashboard) {
  auto r = post("/admin/gc", "confirm=yes");
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(has(r.body, "</nav><h1>gc sweep</h1><p>removed 1 builds and 2 chunks (1.5 KiB); keeping 1 chunks "
                          "(100 B).</p><p><a href=/admin>back to dashboard</a></p></body></html>"))
      << r.body;
  EXPECT_EQ(rows("SELECT hex(id) FROM builds WHERE lower(hex(id)) = '" + dead + "'").size(), 0u);
  EXPECT_EQ(chunk_files(), 1u);
  // Two events per real sweep: the server's result first, then the admin's trigger.
  EXPECT_EQ(events(), (std::vector<std::string>{"server|gc|NULL|removed 1 builds, 2 chunks (1.5 KiB)",
                                                "boss|gc|NULL|triggered a sweep from the admin UI"}));
  EXPECT_EQ(last_sweep(), swept_just_now("removed 1 builds, 2 chunks (1.5 KiB)"));

  // A dry run afterwards leaves the record of the real one alone.
  EXPECT_EQ(post("/admin/gc", "dry=1").status, 200u);
  // The dry run left the real sweep's line unchanged.
  EXPECT_EQ(last_sweep(), swept_just_now("removed 1 builds, 2 chunks (1.5 KiB)"));

  // Nothing left to remove is still a sweep.
  auto idle = post("/admin/gc", "confirm=yes");
  // A sweep with nothing to remove still reports 0 of each and replaces the last-sweep line.
  EXPECT_EQ(idle.status, 200u);
  EXPECT_TRUE(has(idle.body, "<p>removed 0 builds and 0 chunks (0 B); keeping 1 chunks (100 B).</p>")) << idle.body;
  EXPECT_EQ(last_sweep(), swept_just_now("removed 0 builds, 0 chunks (0 B)"));
  // Two real sweeps, two events each; the dry run added none.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(AdminSweep, FailedSweepShowsAnErrorPage) {
  // A directory where a stale manifest file would be: the sweep cannot remove it.
  const fs::path blocker = root / "manifests" / core::ChunkHash::of("blocker").to_hex();
  // An empty directory named like a manifest and aged past the grace, so the sweep tries to delete
  // it and fails on the OS call.
  fs::create_directory(blocker);
  e2e::age(blocker, 2 * kDay);
  auto r = post("/admin/gc", "confirm=yes");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.header("content-type"), kHtml);
  // The OS error text is passed through into the message.
  EXPECT_TRUE(has(r.body, "<h1>error</h1><p class=err>gc failed: Is a directory (os error 21)</p>")) << r.body;
  // The error page has no navigation bar.
  EXPECT_FALSE(has(r.body, "<nav>"));
  // A failed sweep logs nothing and is not recorded as the last sweep.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(last_sweep(), no_sweep_yet());
}

// Every destructive action asks first: the post from the table only shows a confirmation page
// whose form posts the same fields again with confirm; nothing changes until then.
TEST_F(AdminPages, DestructiveActionsChangeNothingUntilConfirmed) {
  // Two tokens of one name: one goes by id, the other with its name.
  e2e::create_token(root, "ci-bot");
  // Two tokens share the name ci-bot, so revoking by id hits only one and revoking by name then
  // finds the other.
  e2e::create_token(root, "ci-bot");
  start();
  const std::string old_build = add_build("old", {.version = "0.9", .ago = kDay});
  const std::string id = add_build("b", {.version = "1.0"});
  // main first points at old_build, then is moved to id with a second history row. That gives
  // point an earlier build to move back to.
  add_stream("g", "main", "win64", old_build, 0);
  e2e::sql_exec(root, "UPDATE streams SET build_id = x'" + id + "';"
                      "INSERT INTO stream_history (game, name, platform, build_id) VALUES ('g', 'main', 'win64', x'" +
                          id + "')");
  // The lower id of the two ci-bot tokens, as text.
  const std::string ci_id = rows("SELECT min(id) FROM tokens WHERE name = 'ci-bot'").at(0);
  // Snapshot of everything the five actions could change: each token's active flag, the stream's
  // build, and the counts of history rows, builds and events.
  auto state = [this] {
    auto all = rows("SELECT name, revoked_at IS NULL FROM tokens ORDER BY id");
    for (const char* q : {"SELECT lower(hex(build_id)) FROM streams", "SELECT count(*) FROM stream_history",
                          "SELECT count(*) FROM builds", "SELECT count(*) FROM events"})
      for (auto& r : rows(q)) all.push_back(std::move(r));
    return all;
  };
  struct Case {
    std::string path, fields;
    std::string heading;           // of the confirmation page
    std::string button;            // its confirming button
    std::string fields_again;      // the hidden fields it posts back
    std::string cancel;            // where cancel leads
    unsigned confirmed_status;     // what the confirmed post answers
  };
  // The cases run in order and each confirmed post must change the snapshot. The sweep removes no
  // build here, since both are younger than 7d, but it changes the event count. point moves main
  // back to old_build, revoke-id revokes one ci-bot and revoke by name the other, and remove
  // deletes the stream last. The sweep answers with its result page, 200; the others redirect.
  const std::vector<Case> cases = {
      {"/admin/gc", "", "run a sweep now?", "run now", "", "/admin", 200},
      {"/admin/streams/point", "game=g&name=main&platform=win64&id=" + old_build, "point main/win64 here?",
       "point here",
       "<input type=hidden name=game value=\"g\"><input type=hidden name=name value=\"main\">"
       "<input type=hidden name=platform value=\"win64\"><input type=hidden name=id value=\"" + old_build + "\">",
       "/admin/streams/history?game=g&amp;name=main&amp;platform=win64", 303},
      {"/admin/tokens/revoke-id", "id=" + ci_id, "revoke token " + ci_id + "?", "revoke",
       "<input type=hidden name=id value=\"" + ci_id + "\">", "/admin/tokens", 303},
      {"/admin/tokens/revoke", "name=ci-bot", "revoke all tokens of ci-bot?", "revoke all",
       "<input type=hidden name=name value=\"ci-bot\">", "/admin/tokens", 303},
      {"/admin/streams/remove", "game=g&name=main&platform=win64", "remove stream main/win64?", "remove stream",
       "<input type=hidden name=game value=\"g\"><input type=hidden name=name value=\"main\">"
       "<input type=hidden name=platform value=\"win64\">",
       "/admin/builds?game=g", 303},
  };
  for (const auto& c : cases) {
    const auto before = state();
    auto asked = post(c.path, c.fields);
    ASSERT_EQ(asked.status, 200u) << c.path << "\n" << asked.body;
    EXPECT_EQ(asked.header("content-type"), kHtml);
    // The first post shows only a confirmation page.
    EXPECT_TRUE(has(asked.body, "<div class=confirm><h1>" + c.heading + "</h1>")) << c.path << "\n" << asked.body;
    // The confirming form repeats the posted fields as hidden inputs after the csrf field and adds
    // confirm=yes through its button.
    EXPECT_TRUE(has(asked.body, "<form method=post action=" + c.path + ">" + csrf_field() + c.fields_again +
                                    "<button name=confirm value=yes class=danger>" + c.button + "</button>"))
        << c.path << "\n" << asked.body;
    EXPECT_TRUE(has(asked.body, "<a href=\"" + c.cancel + "\">cancel</a></form></div>")) << c.path << "\n" << asked.body;
    EXPECT_EQ(state(), before) << c.path;
    // The confirmation is a post like any other: without the session's form token it is refused.
    auto forged = server->request("POST", c.path, c.fields + (c.fields.empty() ? "" : "&") + "confirm=yes",
                                  [&] { auto h = session.cookie(); h["Content-Type"] = kForm; return h; }());
    // The same fields with confirm but without the form token get 403, and the snapshot must be
    // unchanged.
    EXPECT_EQ(forged.status, 403u) << c.path;
    EXPECT_EQ(state(), before) << c.path;

    // Fields plus confirm plus the form token carry the action out.
    auto done = post(c.path, c.fields + (c.fields.empty() ? "" : "&") + "confirm=yes");
    EXPECT_EQ(done.status, c.confirmed_status) << c.path << "\n" << done.body;
    EXPECT_NE(state(), before) << c.path;
  }
  // The dry run stays one click, on the dashboard and on the sweep's confirmation page alike.
  EXPECT_TRUE(has(post("/admin/gc", "").body, "<button name=dry value=1>dry run</button>"));
  // The dry run needs no confirmation and changes nothing.
  const auto before = state();
  EXPECT_TRUE(has(post("/admin/gc", "dry=1").body, "<h1>gc dry run</h1>"));
  EXPECT_EQ(state(), before);
  // boss is still active and both ci-bot tokens are revoked, one by id and one by name.
  EXPECT_EQ(rows("SELECT name, revoked_at IS NULL FROM tokens ORDER BY id"),
            (std::vector<std::string>{"boss|1", "ci-bot|0", "ci-bot|0"}));
  EXPECT_EQ(rows("SELECT count(*) FROM streams"), std::vector<std::string>{"0"});

  // The first step already refuses what the second would.
  struct Refusal {
    std::string path, fields, error;
  };
  // Each refusal comes from the earlier cases' effects: the stream is removed and both ci-bot
  // tokens are revoked. point reports the missing stream before anything else.
  const std::vector<Refusal> refusals = {
      {"/admin/streams/remove", "game=g&name=main&platform=win64", "no such stream"},
      {"/admin/tokens/revoke", "name=ci-bot", "no active token for \"ci-bot\""},
      {"/admin/tokens/revoke-id", "id=" + ci_id, "no active token with id " + ci_id},
      {"/admin/streams/point", "game=g&name=main&platform=win64&id=" + id, "no such stream"},
  };
  for (const auto& r : refusals) {
    auto reply = post(r.path, r.fields);
    EXPECT_EQ(reply.status, 400u) << r.path;
    // The message is compared as the error page escapes it; quotes stay literal.
    EXPECT_TRUE(has(reply.body, "<p class=err>" + esc_html(r.error) + "</p>")) << r.path << "\n" << reply.body;
  }
}

TEST_F(AdminPages, BuildPageShowsFiguresFlagsStreamsAndHistory) {
  start();
  // The version, uploader and note carry markup or quotes to check escaping on the build page.
  const std::string id = add_build("b", {.version = "1.<2>", .size = 5 * 1048576, .files = 12, .by = "<i>",
                                         .ago = 3 * 3600, .pinned = true, .note = "hot & \"fresh\""});
  const std::string other = add_build("o", {.version = "2.0"});
  // rev, config and chunks are set afterwards, since add_build writes none of these values.
  e2e::sql_exec(root, "UPDATE builds SET rev = 'r42', config = 'Shipping', chunks = 7 WHERE lower(hex(id)) = '" + id + "'");
  // qa pointed at the build before it moved on.
  e2e::sql_exec(root, "INSERT INTO stream_history (game, name, platform, build_id, set_at) "
                      "VALUES ('g', 'qa', 'win64', x'" + id + "', unixepoch() - 7200)");
  // main points here since 60 seconds ago, shown as "1m ago"; its history row takes the default
  // time, shown as "0m ago".
  add_stream("g", "main", "win64", id, 60);
  // qa moves on to other, so this build appears in qa's history but not among the streams pointing
  // here.
  add_stream("g", "qa", "win64", other, 0);

  // The builds table links each build to its page.
  EXPECT_TRUE(has(get("/admin/builds").body, "<a href=/admin/builds/" + id + ">" + id.substr(0, 8) + "</a>"));
  // Build pages are addressed by the full hex id; the title and heading show its first 8
  // characters.
  auto r = get("/admin/builds/" + id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(has(r.body, "<title>build " + id.substr(0, 8) + " \u2014 zelvo</title>"));
  auto fact = [](const std::string& k, const std::string& v) {
    return "<tr><th scope=row>" + k + "</th><td>" + v + "</td></tr>";
  };
  // The facts table lists every field with escaped text, and the game links to the filtered builds
  // page.
  EXPECT_TRUE(has(r.body, "</nav><h1>build <span class=mono>" + id.substr(0, 8) + "</span></h1><table>" +
                              fact("id", "<span class=\"mono id\">" + id + "</span>") +
                              fact("game", "<a href=\"/admin/builds?game=g\">g</a>") + fact("platform", "win64") +
                              fact("version", "1.&lt;2&gt;") + fact("revision", "r42") +
                              fact("configuration", "Shipping") + fact("size", "5.0 MiB") + fact("files", "12") +
                              fact("chunks", "7") + fact("pushed by", "&lt;i&gt;") + fact("pushed", "3h ago") +
                              fact("state", "pinned") + fact("note", "hot &amp; \"fresh\"") + "</table>"))
      << r.body;
  // Besides the game, the build page's flag form carries back=build, which makes the redirect
  // return to this page.
  EXPECT_TRUE(has(r.body, "<form method=post action=/admin/builds/flag>" + csrf_field() +
                              "<input type=hidden name=id value=\"" + id + "\"><input type=hidden name=game value=\"g\">"
                              "<input type=hidden name=back value=\"build\">"
                              "<button name=action value=broken>mark broken</button>"
                              "<button name=action value=unpin>unpin</button></form>"))
      << r.body;
  // Flagging from the build's page comes back to it.
  auto flagged = post("/admin/builds/flag", "id=" + id + "&game=g&back=build&action=broken");
  // With back=build the redirect goes to the build's own page instead of the builds list.
  EXPECT_EQ(flagged.status, 303u);
  EXPECT_EQ(flagged.header("location"), "/admin/builds/" + id);
  EXPECT_TRUE(has(get("/admin/builds/" + id).body, fact("state", "broken, pinned") +
                                                       fact("note", "hot &amp; \"fresh\"")));
  // Only current pointers at this build are listed: main but not qa.
  EXPECT_TRUE(has(r.body, "<h2>streams pointing here</h2><table><tr><th>stream</th><th>platform</th><th>updated</th>"
                          "<th>actions</th></tr><tr><td>main</td><td>win64</td><td>1m ago</td><td>"
                          "<a href=\"/admin/streams/history?game=g&amp;name=main&amp;platform=win64\">history</a>"
                          "</td></tr></table>"))
      << r.body;
  // History is listed newest first: main's row from just now, then qa's from two hours ago.
  EXPECT_TRUE(has(r.body, "<h2>stream history</h2><table><tr><th>set</th><th>stream</th><th>platform</th>"
                          "<th>actions</th></tr><tr><td>0m ago</td><td>main</td><td>win64</td>"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<tr><td>2h ago</td><td>qa</td><td>win64</td><td><a href=\"/admin/streams/history?game=g&amp;"
                          "name=qa&amp;platform=win64\">history</a></td></tr></table>"))
      << r.body;
  // The uploader "<i>" must appear only escaped.
  EXPECT_EQ(r.body.find("<i>"), std::string::npos);

  struct Case {
    std::string target;
    std::string error;
  };
  // A well-formed id nobody has, an id one character short, and non-hex text each give the error
  // page.
  for (const auto& c : std::vector<Case>{{"/admin/builds/" + core::ChunkHash::of("nobody").to_hex(), "unknown build"},
                                         {"/admin/builds/" + id.substr(1), "bad build id"},
                                         {"/admin/builds/zz", "bad build id"}}) {
    auto e = get(c.target);
    EXPECT_EQ(e.status, 400u) << c.target;
    EXPECT_TRUE(has(e.body, "<p class=err>" + c.error + "</p>")) << c.target << "\n" << e.body;
  }
}

// Rolling a stream back from its history page moves it as a push's PUT /streams does.
TEST_F(AdminPages, RollbackPointsAStreamAtAnEarlierBuild) {
  // Collects the webhook posts this server sends on a stream move.
  e2e::WebhookReceiver hook;
  start({"--no-gc", "--webhook", hook.url()});
  const std::string v1 = add_build("v1", {.version = "1.0", .ago = 2 * kDay});
  // v2 is broken and is still the current build, so the rollback goes to an older healthy one.
  const std::string v2 = add_build("v2", {.version = "2.0", .ago = kDay, .broken = true});
  // A build of game h, used below to show that point refuses a build from another game.
  const std::string other_game = add_build("x", {.game = "h"});
  add_stream("g", "main", "win64", v1, 0);
  e2e::sql_exec(root, "UPDATE streams SET build_id = x'" + v2 + "';"
                      "INSERT INTO stream_history (game, name, platform, build_id) VALUES ('g', 'main', 'win64', x'" +
                          v2 + "')");
  // The history page of g's main/win64, which is also where a confirmed move redirects.
  const std::string history_path = "/admin/streams/history?game=g&name=main&platform=win64";

  auto page = get(history_path);
  ASSERT_EQ(page.status, 200u) << page.body;
  auto point_form = [this](const std::string& id) {
    return "<form method=post action=/admin/streams/point>" + csrf_field() +
           "<input type=hidden name=game value=\"g\"><input type=hidden name=name value=\"main\">"
           "<input type=hidden name=platform value=\"win64\"><input type=hidden name=id value=\"" + id +
           "\"><button>point here</button></form>";
  };
  // The cells after the set time: linked short id, version, and either "current" or a point-here
  // form.
  auto row = [](const std::string& id, const std::string& version, const std::string& action) {
    return "<td class=mono><a href=/admin/builds/" + id + ">" + id.substr(0, 8) + "</a></td><td>" + version +
           "</td><td>" + action + "</td></tr>";
  };
  // The heading names the stream; the summary names its current build, version and how long it has
  // pointed there.
  EXPECT_TRUE(has(page.body, "<h1>history of main/win64</h1><p>game <a href=\"/admin/builds?game=g\">g</a>; points at "
                             "build <a href=/admin/builds/" + v2 + ">" + v2.substr(0, 8) + "</a> (version 2.0) since "
                             "0m ago</p><table><tr><th>set</th><th>build</th><th>version</th><th>actions</th></tr>"))
      << page.body;
  // The newest move is the current build; the earlier one offers "point here".
  EXPECT_TRUE(has(page.body, row(v2, "2.0", "current")));
  // v1's older row is the last in the table and offers the move back.
  EXPECT_TRUE(has(page.body, row(v1, "1.0", point_form(v1)) + "</table>")) << page.body;

  auto asked = post("/admin/streams/point", "game=g&name=main&platform=win64&id=" + v1);
  ASSERT_EQ(asked.status, 200u);
  // The confirmation names the target's version and age and the current build; nothing moves until
  // it is confirmed.
  EXPECT_TRUE(has(asked.body, "version 1.0, pushed 2d ago)? it points at build <a href=/admin/builds/" + v2 + ">" +
                                  v2.substr(0, 8) + "</a> (version 2.0) now"))
      << asked.body;
  EXPECT_EQ(rows("SELECT lower(hex(build_id)) FROM streams"), std::vector<std::string>{v2});

  auto done = post("/admin/streams/point", "game=g&name=main&platform=win64&id=" + v1 + "&confirm=yes");
  EXPECT_EQ(done.status, 303u);
  EXPECT_EQ(done.header("location"), history_path);
  EXPECT_EQ(rows("SELECT lower(hex(build_id)) FROM streams"), std::vector<std::string>{v1});
  // The move appends a history row instead of rewinding, so v1 appears twice: v1, v2, v1.
  EXPECT_EQ(rows("SELECT lower(hex(build_id)) FROM stream_history ORDER BY seq"),
            (std::vector<std::string>{v1, v2, v1}));
  // One event, under the game, as "name/platform -> id".
  EXPECT_EQ(events(), std::vector<std::string>{"boss|stream|g|main/win64 -> " + v1});
  const auto sent = hook.wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  // The expected webhook message, which the payload carries under both the content and the text
  // keys.
  const std::string text = "\xF0\x9F\x94\x80 boss advanced g/main/win64 \xE2\x86\x92 1.0";
  EXPECT_EQ(sent[0].body, R"({"content":")" + text + R"(","text":")" + text + "\"}");
  // Now the earlier build is current and the later one offers the way forward again.
  auto after = get(history_path);
  // After the move v2 is no longer current and offers its own point-here form.
  EXPECT_TRUE(has(after.body, row(v2, "2.0", point_form(v2)))) << after.body;

  // A build of another game, an unknown stream or a malformed id moves nothing, confirmed or not.
  struct Case {
    std::string fields, error;
  };
  // A build of another game, an unknown stream name and an id two characters short, each refused
  // with its own message.
  const std::vector<Case> cases = {
      {"game=g&name=main&platform=win64&id=" + other_game, "no build " + other_game + " for game \"g\""},
      {"game=g&name=nope&platform=win64&id=" + v2, "no such stream"},
      {"game=g&name=main&platform=win64&id=" + v2.substr(2), "bad build id"},
  };
  // Each case is sent both without and with confirm; both steps must refuse it.
  for (const auto& c : cases)
    for (const std::string confirm : {"", "&confirm=yes"}) {
      auto r = post("/admin/streams/point", c.fields + confirm);
      EXPECT_EQ(r.status, 400u) << c.fields;
      EXPECT_TRUE(has(r.body, "<p class=err>" + c.error + "</p>")) << c.fields << "\n" << r.body;
    }
  // After all refusals the stream still points at v1 and only the one move event exists.
  EXPECT_EQ(rows("SELECT lower(hex(build_id)) FROM streams"), std::vector<std::string>{v1});
  EXPECT_EQ(events().size(), 1u);
  auto unknown = get("/admin/streams/history?game=g&name=nope&platform=win64");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_TRUE(has(unknown.body, "<p class=err>no such stream</p>"));
  // Leaving out platform makes the history request fail with 400.
  EXPECT_EQ(get("/admin/streams/history?game=g&name=main").status, 400u);
}

}  // namespace
