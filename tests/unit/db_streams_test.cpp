// Streams and stream history: moves, reads, listings, descriptions, removal.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "server/db/builds.hpp"
#include "server/db/postgres.hpp"
#include "server/db/sqlite.hpp"
#include "server/db/streams.hpp"
#include "tests/support/meta_engines.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

core::ChunkHash id_of(std::string_view s) { return core::ChunkHash::of(s); }

class DbStreams : public zelvo::test::MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    // Builds "g1", "g2" (game g, win) and "mac" (game g, mac), "h1" (game h, win).
    const struct {
      const char *name, *game, *platform;
    } builds[] = {{"g1", "g", "win"}, {"g2", "g", "win"}, {"mac", "g", "mac"}, {"h1", "h", "win"}};
    for (const auto& b : builds) {
      // The three 1s and "ana" are passed through unchanged for every build; only the name, game
      // and platform differ between the four builds.
      auto r = db::register_build(c(), id_of(b.name), core::BuildMeta{b.game, b.platform, {}, {}, {}},
                                  1, 1, 1, "ana");
      // A database error and a false result both count as failure. The build name is streamed so
      // the failing registration is named. A failed ASSERT returns from SetUp, and gtest then
      // skips the test body, so no test runs with only some of the builds.
      ASSERT_TRUE(r.has_value() && *r) << b.name;
    }
  }

  // Returns whether the stream now points at the build. It is false both when set_stream refuses
  // the move and when the call fails; only a failure is also recorded as a test failure. The error
  // message is streamed only when the check fails, so r.error() is read only when r holds an
  // error.
  bool move(std::string_view game, std::string_view name, std::string_view platform,
            std::string_view build) {
    auto r = db::set_stream(c(), game, name, platform, id_of(build));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(false);
  }

  // Yields nullopt both for a missing stream and for a failed read; only the failed read fails the
  // test.
  std::optional<core::StreamInfo> get(std::string_view game, std::string_view name,
                                      std::string_view platform) {
    auto r = db::get_stream(c(), game, name, platform);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::nullopt);
  }

  // The build ids of the stream's history, newest first, as hex.
  std::vector<std::string> history(std::string_view game, std::string_view name,
                                   std::string_view platform, std::uint32_t limit = 100) {
    auto r = db::stream_history(c(), game, name, platform, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> out;
    for (const auto& h : r.value_or(std::vector<core::StreamHistoryInfo>{})) {
      // Every row must belong to the stream asked for, so rows from another platform or name fail
      // here rather than only changing the list.
      EXPECT_EQ(h.game, game);
      EXPECT_EQ(h.name, name);
      EXPECT_EQ(h.platform, platform);
      out.push_back(h.build_id.to_hex());
    }
    return out;
  }

  // (game/name/platform, description or "-") of every stream, in listing order.
  std::vector<std::string> listing(std::optional<std::string_view> game = std::nullopt) {
    // An absent game lists every game.
    auto r = db::list_streams(c(), game);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> out;
    for (const auto& s : r.value_or(std::vector<core::StreamInfo>{}))
      out.push_back(s.game + "/" + s.name + "/" + s.platform + " " + s.description.value_or("-"));
    return out;
  }

  // The table name is pasted into the SQL, so callers pass only fixed table names.
  std::int64_t count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }

  // Makes every insert into stream_history fail with "refused", or stops doing so.
  void refuse_history(bool refuse) {
    // On PostgreSQL a trigger must call a separate trigger function, so refusing creates both and
    // allowing drops both. On SQLite the error is raised inside the trigger body. Calls must pair:
    // allowing without an earlier refusal drops a trigger that does not exist.
    if (on_postgres()) {
      exec(refuse ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                    "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
                    "CREATE TRIGGER refuse BEFORE INSERT ON stream_history "
                    "FOR EACH ROW EXECUTE FUNCTION refuse()"
                  : "DROP TRIGGER refuse ON stream_history; DROP FUNCTION refuse()");
    } else {
      exec(refuse ? "CREATE TRIGGER refuse BEFORE INSERT ON stream_history "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                  : "DROP TRIGGER refuse");
    }
  }

  // Whether the test's connection is inside a transaction.
  bool in_transaction() {
    // PostgreSQL reports any state other than idle while a transaction is open or failed. SQLite
    // returns 0 from sqlite3_get_autocommit while a transaction is open. The dynamic_cast to a
    // reference throws std::bad_cast if c() is not that engine's connection type.
    if (on_postgres())
      return PQtransactionStatus(dynamic_cast<db::PgConnection&>(c()).handle()) != PQTRANS_IDLE;
    return sqlite3_get_autocommit(dynamic_cast<db::SqliteConnection&>(c()).handle()) == 0;
  }

  // False means no stream matched the game and name, or the call failed; see the last two checks
  // of the description test.
  bool describe(std::string_view game, std::string_view name, std::string_view text) {
    auto r = db::describe_stream(c(), game, name, text);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(false);
  }

  std::string hex(std::string_view build) { return id_of(build).to_hex(); }
};
using DbStreamsSqlite = zelvo::test::OnSqlite<DbStreams>;

// The cases run in order on one database. The two refusals must leave both tables empty, so counts
// of one after the third case show the accepted move made exactly one stream and one history row.
// A build of platform mac is accepted for a win stream.
TEST_P(DbStreams, MoveChecksOnlyTheGameOfTheBuild) {
  const struct {
    const char* what;
    const char* game;
    const char* build;
    bool moved;
  } cases[] = {
      {"build of another game", "g", "h1", false},
      {"unknown build", "g", "nothing", false},
      {"build of another platform", "g", "mac", true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(move(tc.game, "nightly", "win", tc.build), tc.moved) << tc.what;
    EXPECT_EQ(count("streams"), tc.moved ? 1 : 0) << tc.what;
    EXPECT_EQ(count("stream_history"), tc.moved ? 1 : 0) << tc.what;
  }
  auto s = get("g", "nightly", "win");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->build_id, id_of("mac"));
}

TEST_P(DbStreams, MoveWaitsForAnotherWriterInsteadOfFailing) {
  // Another process (a gc or token command) holds the metadata for a write when the move
  // starts and commits a moment later. The move must wait for it, then see what it wrote: not
  // fail with "database is locked" because it began reading before the other write landed,
  // nor point the stream at a build a sweep has just deleted.
  const struct {
    const char* what;
    const char* write;
    bool moved;
  } cases[] = {
      {"an event is logged", "INSERT INTO events (who, action, detail) VALUES ('x', 'y', 'z')", true},
      {"a sweep deletes the build", "DELETE FROM builds WHERE game = 'g' AND platform = 'win'", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The second case expects no stream although the first case made one, so each case needs the
    // fresh state that renew() gives.
    ASSERT_NO_FATAL_FAILURE(renew());
    auto other = another();
    ASSERT_TRUE(other->begin());
    // The other connection holds the exclusive meta lock and an uncommitted write, so set_stream
    // on c() below starts while that write is pending. Only the commit 300 ms later on the thread
    // lets it finish.
    ASSERT_TRUE(other->lock_meta(db::MetaLock::exclusive));
    ASSERT_TRUE(other->exec(tc.write));
    // The thread captures other by reference. Joining before any assertion that could return keeps
    // other alive until the commit has run.
    std::thread committer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(other->commit());
    });
    auto r = db::set_stream(c(), "g", "nightly", "win", id_of("g1"));
    committer.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // In the sweep case the delete removes g1 and g2, the only win builds of game g. Once the move
    // sees that write the build is gone, so nothing is moved.
    EXPECT_EQ(*r, tc.moved);
    EXPECT_EQ(count("streams"), tc.moved ? 1 : 0);
  }
}

TEST_P(DbStreams, FirstMoveCreatesLaterMovesRefreshAndAppend) {
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  auto first = get("g", "nightly", "win");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->game, "g");
  EXPECT_EQ(first->name, "nightly");
  EXPECT_EQ(first->platform, "win");
  EXPECT_EQ(first->build_id, id_of("g1"));
  EXPECT_EQ(first->description, std::nullopt);
  EXPECT_GT(first->updated_at, 0);

  // Both times are pushed back to 1000 so the second move's times are provably newer, since both
  // moves may fall within the same second.
  ASSERT_TRUE(c().exec("UPDATE streams SET updated_at = 1000; UPDATE stream_history SET set_at = 1000"));
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  auto again = get("g", "nightly", "win");
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->updated_at, 1000);
  // Moving to the build the stream already points at still appends a history row.
  EXPECT_EQ(history("g", "nightly", "win"), (std::vector{hex("g1"), hex("g1")}));
  auto rows = db::stream_history(c(), "g", "nightly", "win", 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_GT((*rows)[0].set_at, 1000);  // newest first
  EXPECT_EQ((*rows)[1].set_at, 1000);
}

TEST_P(DbStreams, HistoryIsNewestFirstAndLimited) {
  // After g1, g2 and then mac on win, limit 2 keeps the two newest (mac, g2). Limit 0 returns
  // none, and a stream that was never moved has no history.
  for (auto b : {"g1", "g2", "mac"}) ASSERT_TRUE(move("g", "nightly", "win", b));
  ASSERT_TRUE(move("g", "nightly", "mac", "mac"));  // another platform's history stays apart
  EXPECT_EQ(history("g", "nightly", "win", 2), (std::vector{hex("mac"), hex("g2")}));
  EXPECT_EQ(history("g", "nightly", "win"), (std::vector{hex("mac"), hex("g2"), hex("g1")}));
  EXPECT_THAT(history("g", "nightly", "win", 0), IsEmpty());
  EXPECT_THAT(history("g", "weekly", "win"), IsEmpty());
}

TEST_P(DbStreams, MovesOfABuildAcrossStreamsNewestFirst) {
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  ASSERT_TRUE(move("g", "nightly", "win", "g2"));
  ASSERT_TRUE(move("g", "qa", "mac", "g1"));
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  auto moves = [&](std::string_view build, std::uint32_t limit) {
    std::vector<std::string> out;
    auto r = db::build_moves(c(), id_of(build), limit);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    for (const auto& m : r.value_or(std::vector<core::StreamHistoryInfo>{})) {
      EXPECT_EQ(m.build_id, id_of(build));
      out.push_back(m.name + "/" + m.platform);
    }
    return out;
  };
  // g1 was moved to nightly/win, then qa/mac, then nightly/win again, so newest first reads
  // nightly/win, qa/mac, nightly/win. Limit 2 drops the oldest, and h1 was never moved.
  EXPECT_EQ(moves("g1", 10), (std::vector<std::string>{"nightly/win", "qa/mac", "nightly/win"}));
  EXPECT_EQ(moves("g1", 2), (std::vector<std::string>{"nightly/win", "qa/mac"}));
  EXPECT_EQ(moves("g2", 10), (std::vector<std::string>{"nightly/win"}));
  EXPECT_THAT(moves("h1", 10), IsEmpty());
}

TEST_P(DbStreams, AFailedMoveRollsBackEverything) {
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  refuse_history(true);
  // The trigger fails the history insert with exactly "refused". The stream still points at g1 and
  // history still holds one row, which shows that nothing of the failed move was kept.
  auto r = db::set_stream(c(), "g", "nightly", "win", id_of("g2"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(get("g", "nightly", "win")->build_id, id_of("g1"));
  EXPECT_EQ(history("g", "nightly", "win"), std::vector{hex("g1")});
  // No transaction was left open: the next move commits on its own.
  EXPECT_FALSE(in_transaction());
  refuse_history(false);
  // Once the trigger is gone the same move succeeds and again leaves no transaction open.
  ASSERT_TRUE(move("g", "nightly", "win", "g2"));
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(get("g", "nightly", "win")->build_id, id_of("g2"));
}

TEST_P(DbStreams, ListingIsOrderedAndFilteredByGame) {
  ASSERT_TRUE(move("h", "b", "win", "h1"));
  ASSERT_TRUE(move("g", "b", "win", "g1"));
  ASSERT_TRUE(move("g", "a", "win", "g1"));
  ASSERT_TRUE(move("g", "a", "mac", "g1"));
  ASSERT_TRUE(move("g", "B", "win", "g1"));
  // Order is by game, then name, then platform, with upper-case "B" before "a". The game filter is
  // exact, so "G" matches nothing.
  EXPECT_THAT(listing(), ElementsAre("g/B/win -", "g/a/mac -", "g/a/win -", "g/b/win -", "h/b/win -"));
  EXPECT_THAT(listing("h"), ElementsAre("h/b/win -"));
  EXPECT_THAT(listing("G"), IsEmpty());
}

TEST_P(DbStreams, DescriptionBelongsToTheNameAcrossPlatformsAndSurvivesMoves) {
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  ASSERT_TRUE(move("g", "nightly", "mac", "mac"));
  ASSERT_TRUE(move("g", "weekly", "win", "g1"));

  // The text is stored trimmed, and one call sets it for both platforms of nightly. Moving the win
  // platform afterwards keeps it.
  EXPECT_TRUE(describe("g", "nightly", " \t latest from main\n"));
  ASSERT_TRUE(move("g", "nightly", "win", "g2"));
  EXPECT_THAT(listing(), ElementsAre("g/nightly/mac latest from main", "g/nightly/win latest from main",
                                     "g/weekly/win -"));

  EXPECT_TRUE(describe("g", "nightly", " \xE3\x80\x80 "));  // blanks only clear every platform
  // After clearing, neither platform of nightly has a description, and weekly was never touched.
  EXPECT_THAT(listing(), ElementsAre("g/nightly/mac -", "g/nightly/win -", "g/weekly/win -"));

  // Game g has no stream named monthly, and game h has no nightly, so both calls report that
  // nothing matched.
  EXPECT_FALSE(describe("g", "monthly", "x"));
  EXPECT_FALSE(describe("h", "nightly", "x"));
}

// Needs no database, so it is a plain test that runs once rather than once per engine.
TEST(DbStreamsText, TrimRemovesEveryUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a b", "a b"},
      {"\xC2\x85" "a" "\xC2\xA0", "a"},                           // NEL, NO-BREAK SPACE
      {"\xE1\x9A\x80" "a" "\xE2\x80\x80", "a"},                   // OGHAM SPACE MARK, EN QUAD
      {"\xE2\x80\x8A" "a" "\xE2\x80\xA8" "\xE2\x80\xA9", "a"},    // HAIR SPACE, LS, PS
      {"\xE2\x80\xAF" "a" "\xE2\x81\x9F" "\xE3\x80\x80", "a"},    // NNBSP, MMSP, IDEOGRAPHIC
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                   // ZERO WIDTH SPACE is not White_Space
      {"a\xE2\x80\x82" "b", "a\xE2\x80\x82" "b"},                 // inner white space stays
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& tc : cases) EXPECT_EQ(core::trim_white_space(tc.in), tc.want) << tc.in;
}

TEST_P(DbStreams, RemoveDeletesOnePlatformWithItsHistory) {
  ASSERT_TRUE(move("g", "nightly", "win", "g1"));
  ASSERT_TRUE(move("g", "nightly", "win", "g2"));
  ASSERT_TRUE(move("g", "nightly", "mac", "mac"));

  // Only the win platform of nightly goes, together with both of its history rows. The mac
  // platform and its history stay, and a second removal finds nothing and returns false.
  auto removed = db::remove_stream(c(), "g", "nightly", "win");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(get("g", "nightly", "win"), std::nullopt);
  EXPECT_THAT(history("g", "nightly", "win"), IsEmpty());
  EXPECT_THAT(listing(), ElementsAre("g/nightly/mac -"));
  EXPECT_EQ(history("g", "nightly", "mac"), std::vector{hex("mac")});

  auto again = db::remove_stream(c(), "g", "nightly", "win");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_P(DbStreams, RemoveClearsHistoryLeftWithoutAStream) {
  // The history row is inserted by hand for a stream that was never created and a build that was
  // never registered. remove_stream returns false because no stream row existed, yet it still
  // deletes the leftover history.
  auto st = c().prepare(
      "INSERT INTO stream_history (game, name, platform, build_id) VALUES ('g', 'old', 'win', ?1)");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(st->bind_blob(1, id_of("gone").bytes).run());
  auto r = db::remove_stream(c(), "g", "old", "win");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(count("stream_history"), 0);
}

// PostgreSQL's tables refuse such an id.
TEST_F(DbStreamsSqlite, AnUnreadableBuildIdFailsTheRead) {
  // A two-byte blob is written straight into both tables where a build id is expected. Each read
  // must then fail instead of returning a stream or history row.
  ASSERT_TRUE(c().exec(
      "INSERT INTO streams (game, name, platform, build_id) VALUES ('g', 'bad', 'win', x'0102')"));
  ASSERT_TRUE(c().exec(
      "INSERT INTO stream_history (game, name, platform, build_id) VALUES ('g', 'bad', 'win', x'0102')"));
  EXPECT_FALSE(db::get_stream(c(), "g", "bad", "win").has_value());
  EXPECT_FALSE(db::list_streams(c(), std::nullopt).has_value());
  EXPECT_FALSE(db::stream_history(c(), "g", "bad", "win", 10).has_value());
}

// With an empty prefix, each engine from all_engines() gets its own instance of every DbStreams
// test, named by engine_name.
INSTANTIATE_TEST_SUITE_P(, DbStreams, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
