// The event log: append, read back newest first, prune by age.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "server/db/events.hpp"
#include "tests/support/meta_engines.hpp"

namespace {

class DbEvents : public zelvo::test::MetaTest {
 protected:
  // Adds events detail "e1".."en", alternating games g, h and none.
  void add_n(int n) {
    for (int i = 1; i <= n; ++i) {
      std::optional<std::string_view> game;
      if (i % 3 == 1) game = "g";
      if (i % 3 == 2) game = "h";
      ASSERT_TRUE(db::add_event(c(), "ana", "push", game, "e" + std::to_string(i)));
    }
  }

  std::vector<std::string> details(std::optional<std::string_view> game, std::uint32_t limit) {
    auto r = db::recent_events(c(), game, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> out;
    for (const auto& e : r.value_or(std::vector<db::Event>{})) out.push_back(e.detail);
    return out;
  }

  // Moves the events with these details back by secs.
  void age(std::vector<std::string> which, std::int64_t secs) {
    for (const auto& d : which) {
      auto st = c().prepare("UPDATE events SET at = at - ?2 WHERE detail = ?1");
      ASSERT_TRUE(st.has_value());
      st->bind_text(1, d).bind_int64(2, secs);
      ASSERT_TRUE(st->run());
      ASSERT_EQ(c().changes(), 1) << d;
    }
  }
};

TEST_P(DbEvents, AddedEventReadsBackWithEveryField) {
  ASSERT_TRUE(db::add_event(c(), "ana", "push", "g", "pushed 1.2 (3 B, 1 files) for win"));
  ASSERT_TRUE(db::add_event(c(), "server", "gc", std::nullopt, "removed 0 builds, 0 chunks (0 B)"));
  auto r = db::recent_events(c(), std::nullopt, 10);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  const auto now = core::unix_now();
  for (const auto& e : *r) EXPECT_NEAR(e.at, now, 5) << e.detail;
  EXPECT_EQ((*r)[0], (db::Event{(*r)[0].at, "server", "gc", std::nullopt,
                                "removed 0 builds, 0 chunks (0 B)"}));
  EXPECT_EQ((*r)[1], (db::Event{(*r)[1].at, "ana", "push", "g",
                                "pushed 1.2 (3 B, 1 files) for win"}));
}

TEST_P(DbEvents, RecentIsNewestFirstFilteredAndLimited) {
  add_n(6);  // games: e1 g, e2 h, e3 -, e4 g, e5 h, e6 -
  // Same-second events are ordered by insertion, not by time: give the newest the oldest time.
  age({"e6"}, 3600);
  const struct {
    const char* what;
    std::optional<std::string_view> game;
    std::uint32_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"all", std::nullopt, 10, {"e6", "e5", "e4", "e3", "e2", "e1"}},
      {"limit 3", std::nullopt, 3, {"e6", "e5", "e4"}},
      {"limit 0", std::nullopt, 0, {}},
      {"game g", "g", 10, {"e4", "e1"}},
      {"game h, limit 1", "h", 1, {"e5"}},
      {"exact game only", "G", 10, {}},
      {"empty game is a game", "", 10, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(details(tc.game, tc.limit), tc.want) << tc.what;
}

TEST_P(DbEvents, PruneRemovesOnlyOlderThanTheCutOff) {
  add_n(4);
  auto none = db::prune_events(c(), 90);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, 0u);

  constexpr std::int64_t day = 86400;
  age({"e1"}, 200 * day);
  age({"e2"}, 90 * day + 60);
  age({"e3"}, 90 * day - 60);
  // The longest retention a setting can name keeps even the oldest.
  auto longest = db::prune_events(c(), std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(longest.has_value()) << longest.error().message;
  EXPECT_EQ(*longest, 0u);
  auto pruned = db::prune_events(c(), 90);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message;
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(details(std::nullopt, 10), (std::vector<std::string>{"e4", "e3"}));

  // days = 0 cuts at "now": only rows moved into the past go.
  age({"e4"}, 1);
  auto zero = db::prune_events(c(), 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 2u);
}

INSTANTIATE_TEST_SUITE_P(, DbEvents, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
