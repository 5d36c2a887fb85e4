// Build, game and event listings and build flags over the API.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;
using ::testing::StartsWith;

// Every capture of the pattern's first group in text, in order.
Strings all_of(const std::string& text, const std::string& pattern) {
  Strings out;
  const std::regex re(pattern);
  // The sregex_iterator walks non-overlapping matches from left to right, so captures come out in
  // body order. The tests compare them against newest-first lists. The pattern must contain a
  // capture group.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Each test gets a fresh temporary store, a token for "ana" and a server process on that store.
// Tests seed rows with direct SQL and then read them back through the HTTP API.
class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    // The token is written into the store before the server is started on it.
    token = e2e::create_token(root, "ana");
    // No daily sweep: the old builds here would be swept and the sweep logged.
    server.emplace(root, std::vector<std::string>{"--no-gc"});
  }

  // Registers a build straight in the database and returns its id as hex.
  std::string add_build(const std::string& seed, const std::string& game, const std::string& platform,
                        const std::string& version, std::int64_t created_at) {
    // The id is the 32-hex-char hash of the seed, so distinct seeds give distinct build ids.
    const std::string id = core::ChunkHash::of(seed).to_hex();
    // The id goes in as a blob literal and an empty version becomes SQL NULL, which the listing
    // shows as "version":null. The arguments are spliced into the SQL unquoted, so they must not
    // contain single quotes.
    e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by, "
                        "created_at) VALUES (x'" + id + "', '" + game + "', '" + platform + "', " +
                            (version.empty() ? "NULL" : "'" + version + "'") + ", 1, 1, 1, 'ana', " +
                            std::to_string(created_at) + ")");
    return id;
  }

  e2e::HttpReply get(const std::string& target) { return server->authed(token, "GET", target); }
  e2e::HttpReply patch(const std::string& id, const std::string& body,
                       const std::string& content_type = "application/json") {
    return server->authed(token, "PATCH", "/builds/" + id, body, {{"Content-Type", content_type}});
  }
  // coalesce turns a missing game into the text NULL so rows compare as plain strings. Ordering by
  // seq checks the order in which events were logged.
  Rows events() { return e2e::sql_rows(root, "SELECT who, action, coalesce(game, 'NULL'), detail FROM events ORDER BY seq"); }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Listings, BuildsFilteredExactlyNewestFirst) {
  EXPECT_EQ(get("/builds").body, "[]");
  const std::string g_win_1 = add_build("a", "g", "win", "1", 100);
  const std::string g_mac_1 = add_build("b", "g", "mac", "1", 200);
  const std::string g_win_2 = add_build("c", "g", "win", "2", 300);
  // The empty version is stored as NULL.
  const std::string h_win = add_build("d", "h", "win", "", 400);

  auto one = get("/builds?game=h");
  ASSERT_EQ(one.status, 200u);
  EXPECT_EQ(one.header("content-type"), "application/json");
  EXPECT_EQ(one.body, R"([{"id":")" + h_win + R"(","game":"h","platform":"win","version":null,"rev":null,)"
                      R"("config":null,"size":1,"files":1,"chunks":1,"uploaded_by":"ana","created_at":400,)"
                      R"("broken":false,"pinned":false,"note":null}])");

  // Filters match exactly and are case sensitive, so "G" finds nothing. "version=" matches no
  // build, not even the NULL-version one. Unknown parameters are ignored. The limit applies after
  // newest-first ordering: limit=2 keeps created_at 400 and 300, which are h_win and g_win_2.
  const struct {
    std::string query;
    Strings ids;
  } cases[] = {
      {"", {h_win, g_win_2, g_mac_1, g_win_1}},
      {"?game=g&version=1", {g_mac_1, g_win_1}},
      {"?platform=win&game=g", {g_win_2, g_win_1}},
      {"?version=1&platform=mac&unknown=x", {g_mac_1}},
      {"?game=G", {}},
      {"?version=", {}},
      {"?limit=2", {h_win, g_win_2}},
      {"?limit=0", {}},
  };
  for (const auto& tc : cases) {
    auto r = get("/builds" + tc.query);
    EXPECT_EQ(r.status, 200u) << tc.query;
    EXPECT_EQ(all_of(r.body, R"("id":"([0-9a-f]{32})\")"), tc.ids) << tc.query;
  }

  // A negative limit, 2^32 (one past the largest 32-bit value) and a repeated parameter are each
  // refused with 400 and a plain-text reason.
  const struct {
    std::string query, text;
  } refused[] = {
      {"?limit=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"?limit=4294967296", "Failed to deserialize query string: number too large to fit in target type"},
      {"?version=1&version=2", "Failed to deserialize query string: duplicate field `version`"},
  };
  for (const auto& tc : refused) {
    auto r = get("/builds" + tc.query);
    EXPECT_EQ(r.status, 400u) << tc.query;
    EXPECT_EQ(r.body, tc.text) << tc.query;
  }
  // Without the bearer token the same listing is refused.
  EXPECT_EQ(server->request("GET", "/builds").status, 401u);
}

// With 101 builds the default listing returns 100. Both 5000 and 4294967295, the largest accepted
// limit, return all 101, so there is no upper cap.
TEST_F(Listings, BuildsDefaultToOneHundredWithoutACap) {
  if (e2e::on_postgres()) GTEST_SKIP() << "fills its rows with SQLite's own SQL functions";
  e2e::sql_exec(root, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
                      "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) "
                      "SELECT CAST(printf('%016d', i) AS BLOB), 'g', 'win', 1, 1, 1, 'ana' FROM n");
  const std::string id = R"("id":"([0-9a-f]{32})\")";
  EXPECT_EQ(all_of(get("/builds").body, id).size(), 100u);
  EXPECT_EQ(all_of(get("/builds?limit=5000").body, id).size(), 101u);
  EXPECT_EQ(all_of(get("/builds?limit=4294967295").body, id).size(), 101u);
}

TEST_F(Listings, FlagChangesAreLoggedInOrder) {
  const std::string id = add_build("a", "g", "win", "1", 100);
  // The uppercase copy of the id is used as a path id to show that hex in the path is accepted in
  // either case.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Applied in order; each row gives the words logged and the flags afterwards.
  const struct {
    std::string path_id, body, words, flags;
  } steps[] = {
      {id, "{}", "", R"("broken":false,"pinned":false,"note":null)"},
      {id, R"({"broken":false,"pinned":true})", "ok, pinned", R"("broken":false,"pinned":true,"note":null)"},
      {upper, R"({"note":"bad shader","pinned":false,"broken":true})", "broken, unpinned, note",
       R"("broken":true,"pinned":false,"note":"bad shader")"},
      {id, R"({"broken":null,"note":null})", "", R"("broken":true,"pinned":false,"note":"bad shader")"},
      {id, R"({"note":""})", "note", R"("broken":true,"pinned":false,"note":"")"},
      {id, "[null,true,null]", "pinned", R"("broken":true,"pinned":true,"note":"")"},
  };
  Rows want;
  for (const auto& s : steps) {
    auto r = patch(s.path_id, s.body);
    ASSERT_EQ(r.status, 200u) << s.body << ": " << r.body;
    // A successful flag change answers with an empty body and no content type.
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("content-type"));
    // There is only one build, and its flags are the last fields of the only object in the
    // listing.
    EXPECT_THAT(get("/builds").body, ::testing::EndsWith(s.flags + "}]")) << s.body;
    // Every request logs a flag event, even one that changes nothing (empty words). The detail
    // always carries the lowercase id, including for the uppercase step.
    want.push_back({"ana", "flag", "g", id + ": " + s.words});
  }
  EXPECT_EQ(events(), want);
}

TEST_F(Listings, FlagRefusalsWriteNothing) {
  const std::string id = add_build("a", "g", "win", "1", 100);
  // This hash was never registered as a build, so it is well formed but unknown.
  const std::string unknown = core::ChunkHash::of("nothing").to_hex();
  const struct {
    std::string path_id, body, content_type;
    unsigned status;
    std::string text;
  } cases[] = {
      {unknown, R"({"broken":true})", "application/json", 404, "unknown build " + unknown},
      {"xyz", R"({"broken":true})", "application/json", 400, "bad hash \"xyz\": expected 32 hex chars, got 3"},
      {id, R"({"broken":true})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {id, R"({"broken":"yes"})", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
      {id, R"({"broken":true)", "application/json", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& tc : cases) {
    auto r = patch(tc.path_id, tc.body, tc.content_type);
    EXPECT_EQ(r.status, tc.status) << tc.path_id << " " << tc.body;
    EXPECT_THAT(r.body, StartsWith(tc.text)) << tc.path_id << " " << tc.body;
  }
  // None of the refused requests logged an event or changed the build's broken flag.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(e2e::sql_rows(root, "SELECT broken FROM builds"), (Rows{{"0"}}));
}

// Games are gathered from builds and streams together, each listed once in byte order, so "Z"
// sorts before lowercase names. "a" exists only as a stream's game, and "g" appears in both builds
// and streams.
TEST_F(Listings, GamesFromBuildsAndStreamsOnce) {
  // zeroblob is a SQLite function.
  if (e2e::on_postgres()) GTEST_SKIP() << "fills its rows with SQLite's own SQL functions";
  EXPECT_EQ(get("/games").body, "[]");
  add_build("a", "g", "win", "", 1);
  add_build("b", "g", "mac", "", 2);
  add_build("c", "Z", "win", "", 3);
  e2e::sql_exec(root, "INSERT INTO streams (game, name, platform, build_id) VALUES "
                      "('a', 'nightly', 'win', zeroblob(16)), ('g', 'nightly', 'win', zeroblob(16))");
  auto r = get("/games");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"(["Z","a","g"])");
}

TEST_F(Listings, EventsNewestFirstWithLimitsAndGameFilter) {
  // 250 events, at = 1..250; the odd ones belong to game g, the even ones to no game.
  e2e::sql_exec(root, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                      "INSERT INTO events (at, who, action, game, detail) "
                      "SELECT i, 'bo', 'push', CASE WHEN i % 2 = 1 THEN 'g' END, 'e' || i FROM n ORDER BY i");
  // Builds the expected details from the newest one backwards. For example, details(249, 3, 2)
  // gives e249, e247, e245.
  auto details = [](int newest, int count, int step) {
    Strings out;
    for (int i = 0; i < count; ++i) out.push_back("e" + std::to_string(newest - i * step));
    return out;
  };
  const std::string detail = R"("detail":"(e\d+)\")";
  const struct {
    std::string query;
    Strings want;
  } cases[] = {
      {"", details(250, 30, 1)},
      {"?limit=5", details(250, 5, 1)},
      {"?limit=500", details(250, 200, 1)},
      {"?limit=0", {}},
      {"?game=g", details(249, 30, 2)},
      {"?game=g&limit=200", details(249, 125, 2)},
      {"?game=h", {}},
  };
  for (const auto& tc : cases) {
    auto r = get("/events" + tc.query);
    EXPECT_EQ(r.status, 200u) << tc.query;
    EXPECT_EQ(all_of(r.body, detail), tc.want) << tc.query;
  }
  // Even-numbered events carry no game, and the listing shows them as "game":null.
  EXPECT_EQ(get("/events?limit=2").body, R"([{"at":250,"who":"bo","action":"push","game":null,"detail":"e250"},)"
                                         R"({"at":249,"who":"bo","action":"push","game":"g","detail":"e249"}])");
  auto bad = get("/events?limit=-1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");
  // A repeated game parameter is refused the same way as a repeated build filter.
  EXPECT_EQ(get("/events?game=g&game=g").body, "Failed to deserialize query string: duplicate field `game`");
}

}  // namespace
