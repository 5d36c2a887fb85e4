// Streams over the API: moving, reading, listing, history, describing and removing, with
// their events and webhook messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "webhook_receiver.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using ::testing::StartsWith;

const std::string kTwisted = "\xF0\x9F\x94\x80";  // U+1F500
const std::string kArrow = "\xE2\x86\x92";        // U+2192

// Each test gets a fresh store holding a user token and an admin token for the same person, a
// webhook receiver, and a server that posts its messages to that receiver; the tokens are written
// into the store before the server starts.
class Streams : public ::testing::Test {
 protected:
  // The receiver is a member built before this runs, so its URL exists by the time the server is
  // started with it.
  void SetUp() override {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    // Removing a stream takes an admin: the same person's admin token.
    admin = e2e::create_token(root, "ana", true);
    // No daily sweep: its event and its deletions would race the checks.
    server.emplace(root, std::vector<std::string>{"--no-gc", "--webhook", hook.url()});
  }

  // Registers a build straight in the database and returns its id.
  core::ChunkHash add_build(const std::string& seed, const std::string& game, const std::string& platform,
                            const std::string& version = "") {
    // The id is the hash of the seed, so the same seed always gives the same id; the row goes
    // straight into the table, so adding a build writes no event and sends no message.
    const auto id = core::ChunkHash::of(seed);
    // The id goes in as a blob literal, and an empty version becomes SQL NULL rather than an empty
    // string, which is what makes a build count as untagged.
    e2e::sql_exec(root, "INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by) "
                        "VALUES (x'" + id.to_hex() + "', '" + game + "', '" + platform + "', " +
                            (version.empty() ? "NULL" : "'" + version + "'") + ", 1, 1, 1, 'ana')");
    return id;
  }

  // The content type defaults to JSON; tests pass another one only to see it refused.
  e2e::HttpReply send_json(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& content_type = "application/json") {
    return server->authed(token, method, target, body, {{"Content-Type", content_type}});
  }
  // The build id is sent exactly as given, so tests can pass upper-case or malformed ids through
  // it.
  e2e::HttpReply move(const std::string& name, const std::string& game, const std::string& platform,
                      const std::string& build_id) {
    return send_json("PUT", "/streams/" + name,
                     R"({"game":")" + game + R"(","platform":")" + platform + R"(","build_id":")" + build_id + "\"}");
  }
  // Reads always use the ordinary user token, never the admin one.
  e2e::HttpReply get(const std::string& target) { return server->authed(token, "GET", target); }

  Rows rows(const std::string& query) { return e2e::sql_rows(root, query); }
  // A NULL game becomes the text 'NULL' so every row compares as plain strings; ordering by seq
  // gives the order in which events were written.
  Rows events() { return rows("SELECT who, action, coalesce(game, 'NULL'), detail FROM events ORDER BY seq"); }
  // The body of every webhook message received so far, as its text.
  std::vector<std::string> messages(std::size_t n) {
    // The n passed is the number of messages the caller expects to have arrived.
    std::vector<std::string> out;
    for (const auto& r : hook.wait_for(n)) out.push_back(r.body);
    return out;
  }
  // The same text goes under both keys, unescaped, so it must contain no quote or backslash.
  static std::string webhook_body(const std::string& text) {
    return R"({"content":")" + text + R"(","text":")" + text + "\"}";
  }
  // For example, advanced("g/nightly/win", "1.2") yields the text kTwisted + " ana advanced
  // g/nightly/win " + kArrow + " 1.2" under both keys.
  static std::string advanced(const std::string& stream, const std::string& label) {
    return webhook_body(kTwisted + " ana advanced " + stream + " " + kArrow + " " + label);
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token, admin;
  e2e::WebhookReceiver hook;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Streams, PushMoveReadAndHistory) {
  // A real push of a one-file build, tagged 1.2.
  const std::string chunk = "the only chunk";
  const auto chunk_id = core::ChunkHash::of(chunk);
  // The chunk is stored first so that the manifest naming it can be accepted.
  ASSERT_EQ(server->authed(token, "PUT", "/chunks/" + chunk_id.to_hex(), chunk).status, 200u);
  core::Manifest m;
  // One file holding one chunk reference: the chunk's hash and its length in bytes.
  m.files.push_back({"game.pak", {{chunk_id, static_cast<std::uint32_t>(chunk.size())}}});
  const std::string manifest = core::to_bytes(m);
  // A pushed build's id is the hash of its manifest bytes.
  const auto pushed = core::ChunkHash::of(manifest);
  auto push = server->authed(token, "PUT", "/manifests/" + pushed.to_hex() + "?game=g&platform=win&version=1.2", manifest);
  ASSERT_EQ(push.status, 200u) << push.body;
  // Waiting for this message first fixes it as the first one received, so the later check can skip
  // it and compare only the move messages.
  ASSERT_EQ(messages(1).size(), 1u);  // the push's own message, before any move
  const auto untagged = add_build("untagged", "g", "win");

  auto put = move("nightly", "g", "win", pushed.to_hex());
  ASSERT_EQ(put.status, 200u) << put.body;
  // A successful move answers 200 with an empty body and no content type.
  EXPECT_EQ(put.body, "");
  EXPECT_FALSE(put.has_header("content-type"));

  auto read = get("/streams/nightly?game=g&platform=win");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.header("content-type"), "application/json");
  // updated_at is set by the server, so the expected JSON takes it from the table and writes it as
  // a bare number.
  const std::string updated = rows("SELECT updated_at FROM streams")[0][0];
  EXPECT_EQ(read.body, R"({"game":"g","name":"nightly","platform":"win","build_id":")" + pushed.to_hex() +
                           R"(","updated_at":)" + updated + R"(,"description":null})");

  ASSERT_EQ(move("nightly", "g", "win", untagged.to_hex()).status, 200u);
  // History rows come back oldest first by seq, while the endpoint lists newest first, so
  // set_at[1] is expected before set_at[0].
  const auto set_at = rows("SELECT set_at FROM stream_history ORDER BY seq");
  ASSERT_EQ(set_at.size(), 2u);
  auto history = get("/streams/nightly/history?game=g&platform=win");
  ASSERT_EQ(history.status, 200u);
  EXPECT_EQ(history.body, R"([{"game":"g","name":"nightly","platform":"win","build_id":")" + untagged.to_hex() +
                              R"(","set_at":)" + set_at[1][0] + R"(},{"game":"g","name":"nightly","platform":"win",)" +
                              R"("build_id":")" + pushed.to_hex() + R"(","set_at":)" + set_at[0][0] + "}]");

  const auto ev = events();
  // The push writes the first event, so the moves are at indexes 1 and 2.
  ASSERT_EQ(ev.size(), 3u);  // the push, then the two moves
  EXPECT_EQ(ev[1], (std::vector<std::string>{"ana", "stream", "g", "nightly/win -> " + pushed.to_hex()}));
  EXPECT_EQ(ev[2], (std::vector<std::string>{"ana", "stream", "g", "nightly/win -> " + untagged.to_hex()}));
  // The version labels the first move; the untagged build is named by its first 10 hex digits.
  const auto got = messages(3);
  ASSERT_EQ(got.size(), 3u);
  // The two move messages may arrive in either order, so only the first, the push's, is fixed in
  // place.
  EXPECT_THAT(std::vector(got.begin() + 1, got.end()),
              ::testing::UnorderedElementsAre(advanced("g/nightly/win", "1.2"),
                                              advanced("g/nightly/win", untagged.to_hex().substr(0, 10))));
}

// A build may be put on a stream of another platform, but only within the same game.
TEST_F(Streams, MoveChecksTheGameNotThePlatform) {
  const auto mac = add_build("g-mac", "g", "mac", "m1");
  const auto other = add_build("h-win", "h", "win");

  // The h-win build belongs to game h, so moving it onto a stream of game g is refused and nothing
  // is written.
  auto refused = move("nightly", "g", "win", other.to_hex());
  EXPECT_EQ(refused.status, 404u);
  EXPECT_EQ(refused.body, "no build " + other.to_hex() + " for game \"g\"");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM streams"), (Rows{{"0"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM stream_history"), (Rows{{"0"}}));
  EXPECT_TRUE(events().empty());

  // A mac build on the win stream, twice; the id may come in upper case.
  std::string upper = mac.to_hex();
  // The same mac build's id, in upper case, for the second move.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(move("nightly", "g", "win", mac.to_hex()).status, 200u);
  ASSERT_EQ(move("nightly", "g", "win", upper).status, 200u);

  // SQLite's hex() gives upper case, so two identical rows here show that both spellings stored
  // the same build.
  EXPECT_EQ(rows("SELECT game, name, platform, hex(build_id) FROM stream_history"),
            (Rows(2, {"g", "nightly", "win", upper})));
  const std::vector<std::string> moved = {"ana", "stream", "g", "nightly/win -> " + mac.to_hex()};
  // The event detail is in lower-case hex even for the move that sent upper case.
  EXPECT_EQ(events(), (Rows{moved, moved}));
  // Both moves are labelled m1, the mac build's version, even though the stream is for win.
  EXPECT_EQ(messages(2), std::vector<std::string>(2, advanced("g/nightly/win", "m1")));
}

TEST_F(Streams, MoveRejectsBadInputBeforeWriting) {
  const std::string id = add_build("b", "g", "win").to_hex();
  auto body = [](const std::string& game, const std::string& platform, const std::string& build) {
    return R"({"game":")" + game + R"(","platform":")" + platform + R"(","build_id":")" + build + "\"}";
  };
  const std::string ok = body("g", "win", id);
  const std::string rule = ": [A-Za-z0-9._-], 1-64 chars";
  // The third case pairs a bad name with a bad hash and gets the name error, so the name is
  // checked before the body's build id.
  const struct {
    std::string name, body, content_type;
    unsigned status;
    std::string text;
  } cases[] = {
      {"a%20b", ok, "application/json", 400, "stream name" + rule},
      {std::string(65, 'n'), ok, "application/json", 400, "stream name" + rule},
      {"a%20b", body("g", "win", "xyz"), "application/json", 400, "stream name" + rule},
      {"nightly", body("g/x", "win", id), "application/json", 400, "game" + rule},
      {"nightly", body("g", "", id), "application/json", 400, "platform" + rule},
      {"nightly", body("g", "w\xC3\xAFn", id), "application/json", 400, "platform" + rule},
      {"nightly", body("g", "win", "xyz"), "application/json", 400, "bad hash \"xyz\": expected 32 hex chars, got 3"},
      {"nightly", ok, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"nightly", "{", "application/json", 400, "Failed to parse the request body as JSON"},
      {"nightly", R"({"game":"g","platform":"win"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `build_id`"},
      {"nightly", R"({"game":1,"platform":"win","build_id":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& tc : cases) {
    auto r = send_json("PUT", "/streams/" + tc.name, tc.body, tc.content_type);
    EXPECT_EQ(r.status, tc.status) << tc.name << " " << tc.body;
    // Only the start of each message is compared, since some of them carry more text after it.
    EXPECT_THAT(r.body, StartsWith(tc.text)) << tc.name << " " << tc.body;
  }
  // Adding the two counts checks both tables at once: no refused request wrote anything.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM streams) + (SELECT COUNT(*) FROM stream_history)"), (Rows{{"0"}}));
  EXPECT_TRUE(events().empty());
  // The same valid request without any token is refused with 401.
  EXPECT_EQ(server->request("PUT", "/streams/nightly", ok, {{"Content-Type", "application/json"}}).status, 401u);
}

TEST_F(Streams, ReadAndList) {
  // With no streams, the list is an empty JSON array, whether filtered or not.
  EXPECT_EQ(get("/streams").body, "[]");
  EXPECT_EQ(get("/streams?game=g").body, "[]");
  const auto g = add_build("g", "g", "win");
  const auto h = add_build("h", "h", "win");
  ASSERT_EQ(move("nightly", "g", "win", g.to_hex()).status, 200u);
  ASSERT_EQ(move("a", "h", "win", h.to_hex()).status, 200u);
  ASSERT_EQ(move("Z", "g", "win", g.to_hex()).status, 200u);
  // A fixed updated_at lets every expected body below be written out in full.
  e2e::sql_exec(root, "UPDATE streams SET updated_at = 7");

  auto info = [](const std::string& game, const std::string& name, const core::ChunkHash& id) {
    return R"({"game":")" + game + R"(","name":")" + name + R"(","platform":"win","build_id":")" + id.to_hex() +
           R"(","updated_at":7,"description":null})";
  };
  // Lists come sorted by game and then by name, and "Z" sorts before "nightly"; the game filter is
  // case-sensitive, unknown query keys are ignored and a repeated key is refused.
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/streams", 200, "[" + info("g", "Z", g) + "," + info("g", "nightly", g) + "," + info("h", "a", h) + "]"},
      {"/streams?game=h&other=1", 200, "[" + info("h", "a", h) + "]"},
      {"/streams?game=G", 200, "[]"},
      {"/streams?game=g&game=h", 400, "Failed to deserialize query string: duplicate field `game`"},
      {"/streams/nightly?game=g&platform=win", 200, info("g", "nightly", g)},
      {"/streams/nightly?game=g", 400, "Failed to deserialize query string: missing field `platform`"},
      {"/streams/nightly?game=g&platform=mac", 404, "no stream \"nightly\" for g/mac"},
      {"/streams/we%22ird?game=g&platform=win", 404, "no stream \"we\\\"ird\" for g/win"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
  // A percent-escape that does not decode to valid UTF-8 is refused before any stream lookup.
  EXPECT_THAT(get("/streams/%FF?game=g&platform=win").body, StartsWith("Invalid URL"));
  EXPECT_EQ(server->request("GET", "/streams").status, 401u);
}

TEST_F(Streams, HistoryDefaultsAndCaps) {
  // Rows are written straight into history, bypassing the API, so their set_at values are exactly
  // 1 to 120.
  const auto id = add_build("b", "g", "win");
  // 120 moves straight in the table, set_at 1..120 in move order.
  e2e::sql_exec(root, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                      "INSERT INTO stream_history (game, name, platform, build_id, set_at) "
                      "SELECT 'g', 'nightly', 'win', x'" + id.to_hex() + "', i FROM n ORDER BY i");
  // Builds the expected newest-first list: entries(120, 3) gives set_at 120, 119 and 118.
  auto entries = [&](int newest, int count) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) {
      if (i != 0) s += ",";
      s += R"({"game":"g","name":"nightly","platform":"win","build_id":")" + id.to_hex() + R"(","set_at":)" +
           std::to_string(newest - i) + "}";
    }
    return s + "]";
  };
  const std::string base = "/streams/nightly/history?game=g&platform=win";
  // The default is 10 entries and larger limits are capped at 100; limit=0 and an unknown stream
  // both give an empty list rather than an error; 4294967296 is one more than the largest 32-bit
  // unsigned value and is refused.
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {base, 200, entries(120, 10)},
      {base + "&limit=3", 200, entries(120, 3)},
      {base + "&limit=1000", 200, entries(120, 100)},
      {base + "&limit=0", 200, "[]"},
      {"/streams/weekly/history?game=g&platform=win", 200, "[]"},
      {base + "&limit=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {base + "&limit=4294967296", 400, "Failed to deserialize query string: number too large to fit in target type"},
      {"/streams/nightly/history?platform=win", 400, "Failed to deserialize query string: missing field `game`"},
  };
  for (const auto& tc : cases) {
    auto r = get(tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.body, tc.body) << tc.target;
  }
}

TEST_F(Streams, DescribeSetsAndClearsEveryPlatform) {
  const std::string id = add_build("b", "g", "win").to_hex();
  // Two platforms of nightly and one of weekly, all in game g, so the effect of describing a name
  // can be checked across platforms.
  for (const auto& [name, platform] : {std::pair{"nightly", "win"}, {"nightly", "mac"}, {"weekly", "win"}})
    ASSERT_EQ(move(name, "g", platform, id).status, 200u);
  auto descriptions = [&] {
    return rows("SELECT name, platform, coalesce(description, 'NULL') FROM streams ORDER BY name, platform");
  };

  // Trimmed of white space, including U+3000 given as a JSON escape.
  auto set = send_json("PATCH", "/streams/nightly", R"({"game":"g","description":"\t daily from main \u3000"})");
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(set.body, "");
  // A move after the description leaves it in place.
  ASSERT_EQ(move("nightly", "g", "win", id).status, 200u);  // a later move keeps it
  EXPECT_EQ(descriptions(), (Rows{{"nightly", "mac", "daily from main"},
                                  {"nightly", "win", "daily from main"},
                                  {"weekly", "win", "NULL"}}));
  EXPECT_THAT(get("/streams/nightly?game=g&platform=mac").body, ::testing::EndsWith(R"("description":"daily from main"})"));

  // A description that is all white space trims to nothing and clears the description to NULL on
  // every platform.
  ASSERT_EQ(send_json("PATCH", "/streams/nightly", R"({"game":"g","description":"   "})").status, 200u);
  EXPECT_EQ(descriptions(), (Rows{{"nightly", "mac", "NULL"}, {"nightly", "win", "NULL"}, {"weekly", "win", "NULL"}}));

  // Unknown names and other games give 404, a bad game gives 400, and leaving out the description
  // gives 422.
  const struct {
    std::string name, body;
    unsigned status;
    std::string text;
  } refused[] = {
      {"monthly", R"({"game":"g","description":"x"})", 404, "no stream \"monthly\" for game \"g\""},
      {"nightly", R"({"game":"h","description":"x"})", 404, "no stream \"nightly\" for game \"h\""},
      {"nightly", R"({"game":"g h","description":"x"})", 400, "game: [A-Za-z0-9._-], 1-64 chars"},
      {"nightly", R"({"game":"g"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `description`"},
  };
  for (const auto& tc : refused) {
    auto r = send_json("PATCH", "/streams/" + tc.name, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_THAT(r.body, StartsWith(tc.text)) << tc.body;
  }

  const auto ev = events();
  // Three moves, the first description, the move from the PATCH check, then the second
  // description: the descriptions land at indexes 3 and 5.
  ASSERT_EQ(ev.size(), 6u);  // four moves, two descriptions
  EXPECT_EQ(ev[3], (std::vector<std::string>{"ana", "stream", "g", "described nightly"}));
  EXPECT_EQ(ev[5], (std::vector<std::string>{"ana", "stream", "g", "described nightly"}));
  // Descriptions are not announced: every message is a move.
  for (const auto& msg : messages(4)) EXPECT_NE(msg.find(" advanced g/"), std::string::npos) << msg;
}

TEST_F(Streams, DeleteRemovesOnePlatformWithItsHistory) {
  const std::string id = add_build("b", "g", "win").to_hex();
  // Win is moved twice and mac once, so the win stream has two history rows to remove.
  for (const auto& platform : {"win", "win", "mac"}) ASSERT_EQ(move("nightly", "g", platform, id).status, 200u);

  auto del = server->authed(admin, "DELETE", "/streams/nightly?game=g&platform=win");
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(del.body, "");
  // Only the win platform is removed, from both tables, and the build it named is kept.
  EXPECT_EQ(rows("SELECT platform FROM streams"), (Rows{{"mac"}}));
  EXPECT_EQ(rows("SELECT platform FROM stream_history"), (Rows{{"mac"}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM builds"), (Rows{{"1"}}));
  EXPECT_EQ(events().back(), (std::vector<std::string>{"ana", "stream", "g", "removed nightly/win"}));

  // Removing the same stream again finds nothing.
  auto again = server->authed(admin, "DELETE", "/streams/nightly?game=g&platform=win");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "no stream \"nightly\" for g/win");
  auto no_platform = server->authed(admin, "DELETE", "/streams/nightly?game=g");
  EXPECT_EQ(no_platform.status, 400u);
  EXPECT_EQ(no_platform.body, "Failed to deserialize query string: missing field `platform`");
  // The refused deletes wrote no events.
  EXPECT_EQ(events().size(), 4u);  // three moves, one removal
}

// A NUL byte cannot be in any stored name (PostgreSQL text cannot hold one): every filter that
// carries one matches nothing, alike on both engines, and changes nothing.
TEST_F(Streams, ANulByteInAnyFilterMatchesNothing) {
  const std::string id = add_build("b", "g", "win", "1.0").to_hex();
  ASSERT_EQ(move("nightly", "g", "win", id).status, 200u);
  // The explicit length is needed: built from "\0" alone, the string would be empty.
  const std::string nul("\0", 1);
  // In the 404 texts a NUL in the game or platform comes back as a raw byte, while one in the
  // stream name is quoted and escaped as \0, just as a quote in the name was escaped in the list
  // checks.
  const struct {
    std::string method, target, body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"GET", "/builds?game=g%00", "", 200, "[]"},
      {"GET", "/builds?game=a%00b", "", 200, "[]"},
      {"GET", "/builds?game=g&platform=win%00", "", 200, "[]"},
      {"GET", "/builds?version=1.0%00", "", 200, "[]"},
      {"GET", "/streams?game=g%00", "", 200, "[]"},
      {"GET", "/streams/nightly?game=g%00&platform=win", "", 404, "no stream \"nightly\" for g" + nul + "/win"},
      {"GET", "/streams/nightly?game=g&platform=%00", "", 404, "no stream \"nightly\" for g/" + nul},
      {"GET", "/streams/night%00ly?game=g&platform=win", "", 404, "no stream \"night\\0ly\" for g/win"},
      {"GET", "/streams/nightly/history?game=g%00&platform=win", "", 200, "[]"},
      {"GET", "/streams/nightly%00/history?game=g&platform=win", "", 200, "[]"},
      {"GET", "/events?game=g%00", "", 200, "[]"},
      {"PATCH", "/streams/nightly%00", R"({"game":"g","description":"x"})", 404,
       "no stream \"nightly\\0\" for game \"g\""},
      {"DELETE", "/streams/nightly?game=g&platform=win%00", "", 404, "no stream \"nightly\" for g/win" + nul},
  };
  for (const auto& c : cases) {
    // Only DELETE needs the admin token; a JSON content type is sent with every case, bodiless
    // ones included.
    auto r = server->authed(c.method == "DELETE" ? admin : token, c.method, c.target, c.body,
                            {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
  // Without the NUL the same filters find what is there.
  EXPECT_THAT(get("/builds?game=g&platform=win&version=1.0").body, StartsWith("[{\"id\":\"" + id));
  // The PATCH with a NUL in the name left the stream's description unset.
  EXPECT_EQ(rows("SELECT name, platform, coalesce(description, 'NULL') FROM streams"),
            (Rows{{"nightly", "win", "NULL"}}));
}

}  // namespace
