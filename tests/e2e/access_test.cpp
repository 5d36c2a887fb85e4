// What each token may do: routes by role, games by limit, listings filtered, one token revoked
// by id, and last use written at most once a minute.
#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_session.hpp"
#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Takes the first 16 bytes of the hash as raw binary, the form /have reads from the body.
std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

// Issues a token with the command line's options after NAME.
std::string issue(const fs::path& root, const std::string& name, std::vector<std::string> options = {}) {
  std::vector<std::string> args = {"--root", root.string(), "token", "create", name};
  args.insert(args.end(), options.begin(), options.end());
  auto r = e2e::run_command(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The token is the first line of stdout; EXPECT rather than ASSERT because a function returning
  // a value cannot use ASSERT.
  return r.out.substr(0, r.out.find('\n'));
}

// The games a JSON listing names ("game":"X" members, or the strings of /games), in order, once each.
std::string games_in(const std::string& json, bool plain_strings) {
  // A std::set sorts and removes duplicates: a body naming "h", "g", "g" gives "g,h", so callers
  // compare against sorted lists.
  std::set<std::string> found;
  // For /games every quoted string is taken as a game; elsewhere only values of "game" keys count.
  const std::regex re(plain_strings ? R"re("([^"]*)")re" : R"re("game":"([^"]*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1]);
  std::string out;
  for (const auto& g : found) out += (out.empty() ? "" : ",") + g;
  return out;
}

// The route a path matches, as refusals name it.
std::string route_pattern(const std::string& path) {
  // "/chunks/ab" gives "/chunks/{hash}" and "/builds/x" gives "/builds/{id}"; a path without the
  // trailing slash, such as "/builds", is returned unchanged.
  for (const std::string prefix : {"/chunks/", "/manifests/", "/builds/"})
    if (path.starts_with(prefix)) return prefix + (prefix == "/chunks/" ? "{hash}" : "{id}");
  // "/streams/main/history" becomes "/streams/{name}/history"; any other path under "/streams/"
  // becomes "/streams/{name}".
  if (path.starts_with("/streams/")) return path.ends_with("/history") ? "/streams/{name}/history" : "/streams/{name}";
  return path;
}

struct Pushed {
  std::string chunk, chunk_hash, id;
};

class Access : public ::testing::Test {
 protected:
  // The admin token is written to the store before the server starts.
  void SetUp() override {
    root = dir.path() / "store";
    admin = issue(root, "boss", {"--admin"});
    // No daily sweep: it would log events of no game.
    server.emplace(root, std::vector<std::string>{"--no-gc"});
  }

  // Pushes a one-chunk build of game and points its stream main at it, as admin.
  Pushed push(const std::string& game) {
    // The manifest id is the hash of the manifest's serialized bytes, and its one file entry
    // points at the single chunk by hash and size.
    Pushed p;
    p.chunk = game + "-bytes";
    const auto h = core::ChunkHash::of(p.chunk);
    p.chunk_hash = h.to_hex();
    core::Manifest m;
    m.files.push_back(core::FileEntry{"data/" + game + ".pak", {{h, static_cast<std::uint32_t>(p.chunk.size())}}});
    const std::string bytes = core::to_bytes(m);
    p.id = core::ChunkHash::of(bytes).to_hex();
    // Chunk, then manifest, then stream, each naming what the step before stored.
    EXPECT_EQ(server->authed(admin, "PUT", "/chunks/" + p.chunk_hash, p.chunk).status, 200u);
    EXPECT_EQ(server->authed(admin, "PUT", "/manifests/" + p.id + "?game=" + game + "&platform=win", bytes).status, 200u);
    EXPECT_EQ(server->authed(admin, "PUT", "/streams/main",
                             R"({"game":")" + game + R"(","platform":"win","build_id":")" + p.id + R"("})",
                             {{"Content-Type", "application/json"}})
                  .status,
              200u);
    // Kept so the cases can PUT the same manifest bytes again.
    manifests[p.id] = bytes;
    return p;
  }

  e2e::TempDir dir;
  fs::path root;
  std::string admin;
  std::map<std::string, std::string> manifests;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Access, EveryRouteByRoleAndGameLimit) {
  const Pushed g = push("g"), h = push("h");
  // Events of no game too: they must not reach a token limited to games.
  e2e::sql_exec(root, "INSERT INTO events (who, action, detail) VALUES ('server', 'gc', 'swept')");

  struct Holder {
    std::string label, role;
    bool limited;
    std::string token;
  };
  // "p" gets no options; its label and role say push.
  std::vector<Holder> holders = {
      {"read", "read", false, issue(root, "r", {"--role", "read"})},
      {"read g", "read", true, issue(root, "rg", {"--role", "read", "--game", "g"})},
      {"push", "push", false, issue(root, "p")},
      {"push g", "push", true, issue(root, "pg", {"--role", "push", "--game", "g"})},
      {"admin", "admin", false, admin},
  };
  // The hash of bytes never pushed, so no build has this id.
  const std::string unknown = core::ChunkHash::of("nothing").to_hex();
  const std::string json = "application/json";

  // Each request and what each holder gets: "STATUS" alone, "STATUS TEXT" (exact body), or
  // "STATUS games:A,B" (the games the listing names).
  struct Case {
    std::string method, target, body, content_type;
    std::string need;      // the least role
    std::string game;      // the game it names, if any: refused to limited tokens unless "g"
    std::string allowed;   // the answer once role and game allow it
    std::string limited;   // a listing's answer to a limited token (empty: as allowed)
  };
  // The unknown build names no game, so limited tokens get the 404 rather than a game refusal.
  const std::vector<Case> cases = {
      {"GET", "/whoami", "", "", "read", "", "200", ""},
      {"POST", "/have", raw16(core::ChunkHash::of(h.chunk)), "", "read", "", "200", ""},
      // Chunks are content-addressed: their hash is the capability, whatever the game.
      {"GET", "/chunks/" + h.chunk_hash, "", "", "read", "", "200 " + h.chunk, ""},
      {"PUT", "/chunks/" + h.chunk_hash, h.chunk, "", "push", "", "200", ""},
      {"GET", "/manifests/" + g.id, "", "", "read", "g", "200", ""},
      {"GET", "/manifests/" + h.id, "", "", "read", "h", "200", ""},
      {"PUT", "/manifests/" + g.id + "?game=g&platform=win", manifests[g.id], "", "push", "g", "200", ""},
      {"PUT", "/manifests/" + h.id + "?game=h&platform=win", manifests[h.id], "", "push", "h", "200", ""},
      {"GET", "/streams", "", "", "read", "", "200 games:g,h", "200 games:g"},
      {"GET", "/streams?game=h", "", "", "read", "h", "200 games:h", ""},
      {"GET", "/streams/main?game=g&platform=win", "", "", "read", "g", "200 games:g", ""},
      {"GET", "/streams/main?game=h&platform=win", "", "", "read", "h", "200 games:h", ""},
      {"GET", "/streams/main/history?game=h&platform=win", "", "", "read", "h", "200 games:h", ""},
      {"PUT", "/streams/main", R"({"game":"h","platform":"win","build_id":")" + h.id + R"("})", json, "push", "h",
       "200", ""},
      {"PUT", "/streams/main", R"({"game":"g","platform":"win","build_id":")" + g.id + R"("})", json, "push", "g",
       "200", ""},
      {"PATCH", "/streams/main", R"({"game":"h","description":"nightly"})", json, "push", "h", "200", ""},
      {"DELETE", "/streams/none?game=g&platform=win", "", "", "admin", "g", "404 no stream \"none\" for g/win", ""},
      {"DELETE", "/streams/none?game=h&platform=win", "", "", "admin", "h", "404 no stream \"none\" for h/win", ""},
      {"GET", "/builds", "", "", "read", "", "200 games:g,h", "200 games:g"},
      {"GET", "/builds?game=h", "", "", "read", "h", "200 games:h", ""},
      {"PATCH", "/builds/" + h.id, R"({"note":"checked"})", json, "push", "h", "200", ""},
      {"PATCH", "/builds/" + g.id, R"({"note":"checked"})", json, "push", "g", "200", ""},
      {"PATCH", "/builds/" + unknown, R"({"note":"checked"})", json, "push", "", "404 unknown build " + unknown, ""},
      {"GET", "/games", "", "", "read", "", "200 games:g,h", "200 games:g"},
      {"GET", "/events", "", "", "read", "", "200 games:g,h", "200 games:g"},
      {"GET", "/events?game=h", "", "", "read", "h", "200 games:h", ""},
      {"GET", "/metrics", "", "", "admin", "", "200", ""},
  };
  const std::vector<std::string> rank = {"read", "push", "admin"};
  // Compares positions in rank: push against admin is 1 >= 2, false.
  auto at_least = [&rank](const std::string& have, const std::string& need) {
    return std::find(rank.begin(), rank.end(), have) >= std::find(rank.begin(), rank.end(), need);
  };
  for (const auto& c : cases) {
    for (const auto& who : holders) {
      // The query is dropped, both for the refusal text and to pick the /games parser.
      const std::string route = c.target.substr(0, c.target.find('?'));
      std::string want;
      // Role is checked before game: "read g" putting h's manifest gets the role refusal, not the
      // game one.
      if (!at_least(who.role, c.need)) {
        const std::string pattern = route_pattern(route);
        want = "403 token role " + who.role + " may not " + c.method + " " + pattern;
      } else if (who.limited && !c.game.empty() && c.game != "g") {
        want = "403 token not allowed for game " + c.game;
      } else if (who.limited && !c.limited.empty()) {
        // Listings answer a limited token with only its own game rather than refusing it.
        want = c.limited;
      } else {
        want = c.allowed;
      }
      std::map<std::string, std::string> headers;
      if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
      auto r = server->authed(who.token, c.method, c.target, c.body, headers);
      std::string got = std::to_string(r.status);
      // "200" alone leaves the rest empty and only the status is compared; "200 games:g" leaves
      // "games:g".
      const std::string expected_rest = want.size() > 3 ? want.substr(4) : "";
      if (expected_rest.starts_with("games:"))
        got += " games:" + games_in(r.body, route == "/games");
      else if (!expected_rest.empty())
        got += " " + r.body;
      EXPECT_EQ(got, want) << who.label << ": " << c.method << " " << c.target;
    }
  }

  // What a limited token was refused never shows in what it may read.
  for (const auto& who : holders) {
    if (!who.limited) continue;
    for (const std::string target : {"/builds", "/streams", "/events", "/games"}) {
      auto r = server->authed(who.token, "GET", target);
      EXPECT_EQ(r.body.find(h.id), std::string::npos) << who.label << " " << target;
      EXPECT_EQ(r.body.find("\"h\""), std::string::npos) << who.label << " " << target;
      EXPECT_EQ(r.body.find("swept"), std::string::npos) << who.label << " " << target;
    }
  }
  EXPECT_EQ(server->authed(holders[1].token, "GET", "/whoami").body, R"({"name":"rg","role":"read","games":["g"]})");
  // An unlimited token reports null games rather than an empty list.
  EXPECT_EQ(server->authed(holders[2].token, "GET", "/whoami").body, R"({"name":"p","role":"push","games":null})");
}

TEST_F(Access, RevokeByIdEndsThatTokenAndItsAdminSessionOnly) {
  // A second token for the same name, so the revoke must pick by id, not by name.
  const std::string second = issue(root, "boss", {"--admin"});
  const auto one = e2e::admin_sign_in(*server, admin);
  const auto two = e2e::admin_sign_in(*server, second);
  // Ordered by id, ids[0] is the token made in SetUp; the 401 below for admin confirms it.
  const auto ids = e2e::sql_lines(root, "SELECT id FROM tokens ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);

  auto r = e2e::run_command({"--root", root.string(), "token", "revoke", "--id", ids[0]});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "revoked token " + ids[0] + " of boss\n");
  EXPECT_EQ(server->authed(admin, "GET", "/whoami").status, 401u);
  EXPECT_EQ(server->authed(second, "GET", "/whoami").status, 200u);
  // The revoked token's session is sent back with 303 while the other session still gets the page.
  EXPECT_EQ(server->request("GET", "/admin/tokens", "", one.cookie()).status, 303u);
  EXPECT_EQ(server->request("GET", "/admin/tokens", "", two.cookie()).status, 200u);
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM admin_sessions WHERE token_id = " + ids[0]),
            std::vector<std::string>{"0"});

  // A second revoke of the same id fails with exit code 1.
  auto again = e2e::run_command({"--root", root.string(), "token", "revoke", "--id", ids[0]});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: no active token with id " + ids[0] + "\n");

  // The same from the admin page, for the second token: that token ends, and with it the page.
  auto page = server->request("POST", "/admin/tokens/revoke-id", "csrf=" + two.csrf + "&id=" + ids[1] + "&confirm=yes",
                              {{"Cookie", "zelvo_admin=" + two.id}, {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(page.status, 303u) << page.body;
  EXPECT_EQ(server->authed(second, "GET", "/whoami").status, 401u);
  // Only the page revoke leaves a 'token' event; the command-line revoke adds none.
  EXPECT_EQ(e2e::sql_lines(root, "SELECT detail FROM events WHERE action = 'token'"),
            std::vector<std::string>{"revoked token " + ids[1] + " of boss"});
}

TEST_F(Access, LastUseIsWrittenOnceAMinuteUnderLoad) {
  const std::string a = issue(root, "a"), b = issue(root, "b", {"--role", "read"});
  // This token is never used, so its last use must stay NULL.
  const std::string never = issue(root, "c");
  ASSERT_EQ(server->authed(admin, "GET", "/whoami").status, 200u);
  auto load = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // 8 threads of 40 requests give 320 uses, odd threads on a and even ones on b.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(server->authed(t % 2 ? a : b, "GET", "/whoami").status, 200u);
      });
    for (auto& th : threads) th.join();
  };
  auto recorded = [&] {
    auto m = server->authed(admin, "GET", "/metrics");
    std::smatch found;
    const std::regex re("\nzelvo_token_uses_recorded_total ([0-9]+)\n");
    // Returns -1 when the metric line is missing; its own /metrics call is one more admin use,
    // still inside the minute.
    return std::regex_search(m.body, found, re) ? std::stoi(found[1]) : -1;
  };
  load();
  // The admin's, a's and b's: 321 uses, three writes.
  EXPECT_EQ(recorded(), 3);
  const std::string used = "SELECT name FROM tokens WHERE last_used_at >= created_at ORDER BY name";
  EXPECT_EQ(e2e::sql_lines(root, used), (std::vector<std::string>{"a", "b", "boss"}));

  // Within the minute nothing more is written, even where the row says the use is old.
  e2e::sql_exec(root, "UPDATE tokens SET last_used_at = last_used_at - 600");
  load();
  // The second load is within the same minute, so nothing new is written despite the older rows.
  EXPECT_EQ(recorded(), 3);
  EXPECT_EQ(e2e::sql_lines(root, used), std::vector<std::string>{});
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM tokens WHERE last_used_at IS NULL"), std::vector<std::string>{"1"});
  (void)never;

  auto list = e2e::run_command({"--root", root.string(), "token", "list"});
  // The list reports the shifted last use of a and "never" for c.
  EXPECT_THAT(list.out, ::testing::HasSubstr("\ta\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used 10m ago\n"));
  EXPECT_THAT(list.out, ::testing::HasSubstr("\tc\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used never\n"));
}

}  // namespace
