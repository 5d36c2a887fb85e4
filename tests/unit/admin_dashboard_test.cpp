// Dashboard pieces that settings cannot reach end to end: the retention figures rounded down
// from any duration, the last-sweep line's age, and the free-space query's failure value.
#include <regex>

#include <gtest/gtest.h>

#include "server/admin/dashboard.hpp"
#include "server/content/local_store.hpp"

namespace {

using namespace server::admin;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Removes white space before each '<' and after each '>', so the expected fragments can be written
// on one line whatever indentation the page uses.
std::string squeeze(const std::string& html) {
  return std::regex_replace(std::regex_replace(html, std::regex(R"(\s+<)"), "<"), std::regex(R"(>\s+)"), ">");
}

// Days and hours are truncated, not rounded: 172799.999 s is a millisecond short of two days and
// shows 1d, 7199.999 s shows 1h, and 86399 s shows 0d.
TEST(AdminDashboard, RetentionFiguresRoundDown) {
  struct Case {
    std::chrono::nanoseconds max_age, grace;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {seconds(604800), seconds(86400), "anything younger than 7d; files younger than 24h"},
      {seconds(90000), seconds(86400), "anything younger than 1d; files younger than 24h"},
      {seconds(86399), seconds(3599), "anything younger than 0d; files younger than 0h"},
      {seconds(172799) + milliseconds(999), seconds(7200) - milliseconds(1),
       "anything younger than 1d; files younger than 1h"},
  };
  for (const auto& c : cases) {
    DashboardData d;
    d.gc.max_age = c.max_age;
    d.gc.grace = c.grace;
    // keep_history feeds the "last 5 per stream" text, and gc_enabled gives the closing "Daily
    // sweep is on.".
    d.gc.keep_history = 5;
    d.gc_enabled = true;
    EXPECT_NE(squeeze(dashboard_body(d, 1000000, "t")).find("<p>keeps: current stream pointers, last 5 per stream, "
                                                       "pinned builds,<br>" + c.shown +
                                                       " are never touched.<br>Daily sweep is on.</p>"),
              std::string::npos)
        << c.shown;
  }
}

TEST(AdminDashboard, LastSweepLine) {
  const std::int64_t now = 1700000000;
  DashboardData d;
  // With no last_gc set the dashboard says no sweep has run; the token passed as the third
  // argument ends up in each sweep form.
  EXPECT_NE(squeeze(dashboard_body(d, now, "t")).find("<p>no sweep since this server started</p><form"),
            std::string::npos);
  // The sweep buttons post the session's form token.
  EXPECT_NE(squeeze(dashboard_body(d, now, "abc")).find("<form method=post action=/admin/gc><input type=hidden "
                                                      "name=csrf value=\"abc\"><button name=dry value=1>"),
            std::string::npos);
  // A sweep 7200 s before now reads "2h ago", and its 1536 bytes print as 1.5 KiB (1536 / 1024).
  d.last_gc = server::LastGc{now - 7200, server::GcReport{3, 40, 1536, 7, 9}, {}};
  EXPECT_NE(squeeze(dashboard_body(d, now, "t"))
                .find("<p>last sweep 2h ago: removed 3 builds, 40 chunks (1.5 KiB)</p><form"),
            std::string::npos);
}

TEST(AdminDashboard, FreeSpaceOfAMissingDirectoryIsZero) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "zelvo-free-space-probe";
  auto opened = server::disk::LocalStore::open(root);
  ASSERT_TRUE(opened.has_value());
  // While the directory exists the query reports some free space; once it is removed the query
  // fails and free_space reports 0 instead of an error.
  server::LocalContentStore store(*opened);
  EXPECT_GT(store.free_space(), 0u);
  std::filesystem::remove_all(root);
  EXPECT_EQ(store.free_space(), 0u);
}

}  // namespace
