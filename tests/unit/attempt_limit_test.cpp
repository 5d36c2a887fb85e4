// Attempts per client in a sliding window, and the bound on how many clients are remembered.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/attempt_limit.hpp"

namespace {

using server::AttemptLimit;
using std::chrono::seconds;
using Clock = AttemptLimit::Clock;

TEST(AttemptLimit, AtMostNInAnyWindowWithTheWaitUntilTheOldestLeaves) {
  AttemptLimit limit(5, std::chrono::minutes(1), 100);
  const Clock::time_point t0{};
  // One attempt at each of these seconds; then what an attempt at `at` gets.
  const int earlier[] = {0, 10, 20, 30, 40};
  for (int s : earlier) ASSERT_EQ(limit.attempt("10.0.0.1", t0 + seconds(s)), std::nullopt) << s;
  struct Case {
    double at;                       // seconds after t0
    std::optional<seconds> refused;  // the wait, when refused
  };
  const Case cases[] = {
      {40, seconds(20)},
      {41.5, seconds(19)},   // rounded up
      {59.9, seconds(1)},
      {60, std::nullopt},    // the attempt at 0 has left the window; this one takes its place
      {60.5, seconds(10)},   // the one at 10 is now the oldest
      {70, std::nullopt},
      {70, seconds(10)},
  };
  for (const auto& c : cases) {
    const auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.at));
    EXPECT_EQ(limit.attempt("10.0.0.1", at), c.refused) << c.at;
  }
  // Each client counts on its own.
  EXPECT_EQ(limit.attempt("10.0.0.2", t0 + seconds(70)), std::nullopt);
}

TEST(AttemptLimit, RemembersAtMostMaxClientsDroppingTheQuietFirst) {
  AttemptLimit limit(2, std::chrono::minutes(1), 3);
  const Clock::time_point t0{};
  // a uses up its attempts; b and c try once each.
  ASSERT_EQ(limit.attempt("a", t0), std::nullopt);
  ASSERT_EQ(limit.attempt("a", t0 + seconds(1)), std::nullopt);
  ASSERT_EQ(limit.attempt("b", t0 + seconds(2)), std::nullopt);
  ASSERT_EQ(limit.attempt("c", t0 + seconds(3)), std::nullopt);
  EXPECT_EQ(limit.clients(), 3u);

  // Full and every client still counting: the one quiet longest (a) makes room for d.
  ASSERT_EQ(limit.attempt("d", t0 + seconds(4)), std::nullopt);
  EXPECT_EQ(limit.clients(), 3u);
  EXPECT_EQ(limit.attempt("b", t0 + seconds(5)), std::nullopt);
  EXPECT_EQ(limit.attempt("b", t0 + seconds(6)), seconds(56));

  // Once their windows have passed, every old client goes at the next newcomer.
  EXPECT_EQ(limit.attempt("e", t0 + seconds(200)), std::nullopt);
  EXPECT_EQ(limit.clients(), 1u);
}

}  // namespace
