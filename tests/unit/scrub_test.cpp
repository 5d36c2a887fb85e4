// The scrub's pieces that a run of the command cannot show: how the rate is parsed, and how
// long the token bucket makes readers wait (computed from given instants, never measured).
#include "server/scrub.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = scrub::TokenBucket::Clock;

TEST(Scrub, ParseRateTakesPlainNonNegativeDecimalsOnly) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"200", 200.0}, {"0", 0.0}, {"0.5", 0.5}, {"007.25", 7.25},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"1.", std::nullopt}, {".5", std::nullopt},
      {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {"1.2.3", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scrub::parse_rate(text), want) << '"' << text << '"';
}

TEST(Scrub, TokenBucketMakesSpendingWaitForTheRate) {
  const Clock::time_point t0{};
  // 1,000,000 bytes a second, 100,000 at once.
  scrub::TokenBucket bucket(1e6, 1e5, t0);
  struct Step {
    Clock::duration at;  // since t0
    std::uint64_t bytes;
    Clock::duration wait;
  };
  const Step steps[] = {
      {0ms, 100'000, 0ms},     // the full bucket
      {0ms, 500'000, 500ms},   // all debt: half a second's worth
      {500ms, 100'000, 100ms}, // the debt is paid off by now, this one is new
      {600ms, 0, 0ms},         // out of debt again
      {10s, 0, 0ms},           // a long idle time fills the bucket, no more
      {10s, 300'000, 200ms},
  };
  for (const auto& s : steps)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(bucket.take(s.bytes, t0 + s.at)),
              std::chrono::duration_cast<std::chrono::milliseconds>(s.wait))
        << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count() << " ms, " << s.bytes << " bytes";
}

}  // namespace
