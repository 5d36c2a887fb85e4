// The build registry: registration, lookups, flags, listings and per-game figures.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/builds.hpp"
#include "tests/support/meta_engines.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

core::ChunkHash id_of(std::string_view s) { return core::ChunkHash::of(s); }

core::BuildMeta meta(std::string game, std::string platform,
                     std::optional<std::string> version = std::nullopt) {
  return core::BuildMeta{std::move(game), std::move(platform), std::move(version), std::nullopt,
                         std::nullopt};
}

class DbBuilds : public zelvo::test::MetaTest {
 protected:
  // Registers a build and expects a new row.
  void add(std::string_view name, const core::BuildMeta& m, std::uint64_t size = 1) {
    auto r = db::register_build(c(), id_of(name), m, size, 1, 1, "ana");
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
    ASSERT_TRUE(*r) << name;
  }

  // Moves a build's registration time, so listings have a fixed order.
  void set_created(std::string_view name, std::int64_t at) {
    auto st = c().prepare("UPDATE builds SET created_at = ?2 WHERE id = ?1");
    ASSERT_TRUE(st.has_value());
    st->bind_blob(1, id_of(name).bytes).bind_int64(2, at);
    ASSERT_TRUE(st->run());
    ASSERT_EQ(c().changes(), 1);
  }

  std::vector<core::BuildInfo> list(const core::BuildFilter& f) {
    auto r = db::list_builds(c(), f);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::vector<core::BuildInfo>{});
  }

  std::vector<std::string> ids(const core::BuildFilter& f) {
    std::vector<std::string> out;
    for (const auto& b : list(f)) out.push_back(b.id.to_hex());
    return out;
  }

  core::BuildInfo only(std::string_view name) {
    for (auto& b : list({})) {
      if (b.id == id_of(name)) return b;
    }
    ADD_FAILURE() << "no build " << name;
    return {};
  }
};
using DbBuildsSqlite = zelvo::test::OnSqlite<DbBuilds>;

TEST_P(DbBuilds, FirstRegistrationWinsAndFillsEveryField) {
  const core::BuildMeta first{"g", "win", "1.0", "r42", "release"};
  auto r = db::register_build(c(), id_of("a"), first, 1234, 3, 2, "ana");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);
  set_created("a", 1000);

  // A repeated upload, with its own label or another: the id wins over the label's index.
  for (const auto& m : {first, meta("g", "win", "2.0")}) {
    auto again = db::register_build(c(), id_of("a"), m, 9, 9, 9, "bo");
    ASSERT_TRUE(again.has_value()) << *m.version << ": " << again.error().message;
    EXPECT_FALSE(*again) << *m.version;
  }

  const auto b = list({});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, id_of("a"));
  EXPECT_EQ(b[0].game, "g");
  EXPECT_EQ(b[0].platform, "win");
  EXPECT_EQ(b[0].version, "1.0");
  EXPECT_EQ(b[0].rev, "r42");
  EXPECT_EQ(b[0].config, "release");
  EXPECT_EQ(b[0].size, 1234u);
  EXPECT_EQ(b[0].files, 3u);
  EXPECT_EQ(b[0].chunks, 2u);
  EXPECT_EQ(b[0].uploaded_by, "ana");
  EXPECT_EQ(b[0].created_at, 1000);
  EXPECT_FALSE(b[0].broken);
  EXPECT_FALSE(b[0].pinned);
  EXPECT_EQ(b[0].note, std::nullopt);
}

TEST_P(DbBuilds, VersionLabelClashesOnlyWithinGameAndPlatform) {
  add("first", meta("g", "win", "1.0"));
  const struct {
    const char* name;
    core::BuildMeta m;
    bool clash;
  } cases[] = {
      {"same label", meta("g", "win", "1.0"), true},
      {"untagged", meta("g", "win"), false},
      {"untagged again", meta("g", "win"), false},
      {"other platform", meta("g", "mac", "1.0"), false},
      {"other game", meta("h", "win", "1.0"), false},
      {"other label", meta("g", "win", "2.0"), false},
  };
  for (const auto& tc : cases) {
    auto r = db::register_build(c(), id_of(tc.name), tc.m, 1, 1, 1, "ana");
    if (tc.clash) {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_EQ(r.error().fault, db::Fault::unique) << tc.name;
    } else {
      ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().message;
      EXPECT_TRUE(*r) << tc.name;
    }
  }
  EXPECT_EQ(list({}).size(), std::size(cases));  // every case but the clash, plus "first"
  auto g = db::build_game(c(), id_of("same label"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, std::nullopt);
}

TEST_P(DbBuilds, GameAndVersionLookups) {
  add("tagged", meta("g", "win", "1.0"));
  add("untagged", meta("h", "win"));
  const struct {
    const char* name;
    std::optional<std::string> game, version;
  } cases[] = {
      {"tagged", "g", "1.0"},
      {"untagged", "h", std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto g = db::build_game(c(), id_of(tc.name));
    auto v = db::build_version(c(), id_of(tc.name));
    ASSERT_TRUE(g.has_value() && v.has_value()) << tc.name;
    EXPECT_EQ(*g, tc.game) << tc.name;
    EXPECT_EQ(*v, tc.version) << tc.name;
  }
}

TEST_P(DbBuilds, GetBuildReadsOneBuildWhole) {
  add("a", core::BuildMeta{"g", "win", "1.0", "r42", "release"});
  add("b", meta("g", "win"));
  ASSERT_TRUE(db::flag_build(c(), id_of("a"), true, true, std::string("hot")).has_value());
  auto a = db::get_build(c(), id_of("a"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->id, id_of("a"));
  EXPECT_EQ((*a)->version, "1.0");
  EXPECT_EQ((*a)->rev, "r42");
  EXPECT_EQ((*a)->config, "release");
  EXPECT_TRUE((*a)->broken);
  EXPECT_TRUE((*a)->pinned);
  EXPECT_EQ((*a)->note, "hot");
  // It reads the same row the listing does.
  EXPECT_EQ((*a)->created_at, only("a").created_at);
  auto none = db::get_build(c(), id_of("nobody"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

TEST_P(DbBuilds, FlagBuildChangesOnlyWhatIsGiven) {
  add("a", meta("g", "win"));
  // Applied in order to the same build; each row gives the state after its call.
  const struct {
    std::optional<bool> broken, pinned;
    std::optional<std::string> note;
    bool want_broken, want_pinned;
    std::optional<std::string> want_note;
  } steps[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt},
      {true, std::nullopt, std::nullopt, true, false, std::nullopt},
      {std::nullopt, true, "bad shader", true, true, "bad shader"},
      {false, std::nullopt, std::nullopt, false, true, "bad shader"},
      {std::nullopt, false, "", false, false, ""},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    auto r = db::flag_build(c(), id_of("a"), s.broken, s.pinned, s.note);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message;
    EXPECT_TRUE(*r) << i;
    const auto b = only("a");
    EXPECT_EQ(b.broken, s.want_broken) << i;
    EXPECT_EQ(b.pinned, s.want_pinned) << i;
    EXPECT_EQ(b.note, s.want_note) << i;
  }
  auto missing = db::flag_build(c(), id_of("nope"), true, true, "x");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
}

TEST_P(DbBuilds, ListFiltersAreExactAndNewestFirst) {
  add("g-win-1", meta("g", "win", "1"));
  add("g-mac-1", meta("g", "mac", "1"));
  add("g-win-2", meta("g", "win", "2"));
  add("h-win", meta("h", "win"));
  set_created("g-win-1", 100);
  set_created("g-mac-1", 200);
  set_created("g-win-2", 300);
  set_created("h-win", 400);
  auto hex = [](std::string_view n) { return id_of(n).to_hex(); };

  const struct {
    const char* what;
    core::BuildFilter f;
    std::vector<std::string> want;
  } cases[] = {
      {"no filter", {}, {hex("h-win"), hex("g-win-2"), hex("g-mac-1"), hex("g-win-1")}},
      {"game", {"g", {}, {}, {}}, {hex("g-win-2"), hex("g-mac-1"), hex("g-win-1")}},
      {"game and platform", {"g", "win", {}, {}}, {hex("g-win-2"), hex("g-win-1")}},
      {"version across platforms", {{}, {}, "1", {}}, {hex("g-mac-1"), hex("g-win-1")}},
      {"all three", {"g", "mac", "1", {}}, {hex("g-mac-1")}},
      {"platform", {{}, "win", {}, {}}, {hex("h-win"), hex("g-win-2"), hex("g-win-1")}},
      {"case-sensitive game", {"G", {}, {}, {}}, {}},
      {"empty version matches nothing", {{}, {}, "", {}}, {}},
      {"limit 2", {{}, {}, {}, 2}, {hex("h-win"), hex("g-win-2")}},
      {"limit 0", {{}, {}, {}, 0}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(ids(tc.f), tc.want) << tc.what;
}

TEST_P(DbBuilds, DefaultLimitIsOneHundredAndThereIsNoCap) {
  for (int i = 0; i < 101; ++i) add("b" + std::to_string(i), meta("g", "win"));
  EXPECT_EQ(list({}).size(), 100u);
  EXPECT_EQ(list({{}, {}, {}, 4294967295u}).size(), 101u);
}

// PostgreSQL's table refuses such an id.
TEST_F(DbBuildsSqlite, AnUnreadableIdFailsTheWholeListing) {
  add("good", meta("g", "win"));
  ASSERT_TRUE(c().exec(
      "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) "
      "VALUES (x'0102', 'g', 'win', 1, 1, 1, 'ana')"));
  auto r = db::list_builds(c(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("16"));
}

TEST_P(DbBuilds, GamesAndStats) {
  {
    auto games = db::list_games(c());
    auto stats = db::game_stats(c());
    ASSERT_TRUE(games.has_value() && stats.has_value());
    EXPECT_THAT(*games, IsEmpty());
    EXPECT_THAT(*stats, IsEmpty());
  }
  add("g1", meta("g", "win"), 10);
  add("g2", meta("g", "mac"), 20);
  add("z1", meta("Z", "win"), 5);
  auto streams = c().prepare(
      "INSERT INTO streams (game, name, platform, build_id) VALUES "
      "('g', 'main', 'win', ?1), ('g', 'main', 'mac', ?1), ('a', 'main', 'win', ?1)");
  ASSERT_TRUE(streams.has_value()) << streams.error().message;
  ASSERT_TRUE(streams->bind_blob(1, id_of("g1").bytes).run());

  auto games = db::list_games(c());
  ASSERT_TRUE(games.has_value()) << games.error().message;
  EXPECT_THAT(*games, ElementsAre("Z", "a", "g"));  // byte order; "a" has only a stream

  auto stats = db::game_stats(c());
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_THAT(*stats, ElementsAre(db::GameStats{"Z", 1, 5, 0}, db::GameStats{"g", 2, 30, 2}));
}

TEST(DbBuildsText, Hex16IsTheHashTextForm) {
  const auto id = id_of("x");
  EXPECT_EQ(db::hex16(id.bytes), id.to_hex());
  EXPECT_EQ(db::hex16(std::array<std::uint8_t, 16>{0x00, 0x0f, 0xa0, 0xff}),
            "000fa0ff000000000000000000000000");
}

INSTANTIATE_TEST_SUITE_P(, DbBuilds, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
