// Admin sessions: start, identify, end, prune, and the form token derived from a session.
// Time moves by rewriting rows.

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "server/db/schema.hpp"
#include "server/db/sessions.hpp"
#include "server/db/tokens.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kHours12 = 12 * 3600;

class DbSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "db_sessions_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    auto opened = db::open_sqlite(root_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    conn_ = std::move(*opened);
  }
  void TearDown() override {
    conn_.reset();
    fs::remove_all(root_);
  }
  db::SqliteConnection& c() { return *conn_; }

  // Issues a token and returns its row id.
  std::int64_t token_id(std::string_view name, bool admin = true) {
    auto t = db::create_token(c(), name, "admin", std::nullopt, admin);
    EXPECT_TRUE(t.has_value());
    auto who = db::token_ident(c(), t.value_or(""));
    EXPECT_TRUE(who.has_value());
    return who ? who->id : -1;
  }
  std::string start(std::int64_t token, std::int64_t secs = kHours12) {
    auto s = db::create_session(c(), token, secs);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s.value_or("");
  }
  void exec(const std::string& sql) { ASSERT_TRUE(c().exec(sql).has_value()) << sql; }
  std::int64_t count(const std::string& where = "1") {
    auto st = c().prepare("SELECT count(*) FROM admin_sessions WHERE " + where);
    EXPECT_TRUE(st.has_value());
    if (!st || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  }

  fs::path root_;
  std::unique_ptr<db::SqliteConnection> conn_;
};

TEST_F(DbSessions, IdIsRandomHexStoredOnlyAsItsDigest) {
  const std::int64_t boss = token_id("boss");
  const std::string a = start(boss), b = start(boss);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  auto st = c().prepare("SELECT id_hash, token_id, expires_at - created_at FROM admin_sessions ORDER BY rowid");
  ASSERT_TRUE(st.has_value());
  for (const std::string& id : {a, b}) {
    ASSERT_TRUE(st->step().value_or(false));
    auto stored = st->column_blob(0);
    const core::Blake3Digest digest = core::blake3(id);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), digest.begin(), digest.end()));
    EXPECT_EQ(st->column_int64(1), boss);
    EXPECT_EQ(st->column_int64(2), kHours12);
  }
}

TEST_F(DbSessions, IdentifiesOnlyLiveSessionsOfValidAdminTokens) {
  const std::string boss = start(token_id("boss"));
  EXPECT_EQ(db::session_admin(c(), boss), "boss");
  EXPECT_EQ(db::session_admin(c(), boss.substr(1)), std::nullopt);
  EXPECT_EQ(db::session_admin(c(), ""), std::nullopt);

  struct Case {
    std::string what, name, breaks_it;
  };
  const std::vector<Case> cases = {
      {"session expired", "s1", "UPDATE admin_sessions SET expires_at = unixepoch() WHERE token_id = ID"},
      {"token revoked", "s2", "UPDATE tokens SET revoked_at = unixepoch() WHERE id = ID"},
      {"token expired", "s3", "UPDATE tokens SET expires_at = unixepoch() WHERE id = ID"},
      {"admin flag gone", "s4", "UPDATE tokens SET is_admin = 0 WHERE id = ID"},
      {"token row gone", "s5", "DELETE FROM tokens WHERE id = ID"},
  };
  for (const auto& tc : cases) {
    const std::int64_t id = token_id(tc.name);
    const std::string s = start(id);
    ASSERT_EQ(db::session_admin(c(), s), tc.name) << tc.what;
    exec(std::regex_replace(tc.breaks_it, std::regex("ID"), std::to_string(id)));
    EXPECT_EQ(db::session_admin(c(), s), std::nullopt) << tc.what;
  }
  // A session a minute from its end still counts.
  exec("UPDATE admin_sessions SET expires_at = unixepoch() + 60");
  EXPECT_EQ(db::session_admin(c(), boss), "boss");
}

TEST_F(DbSessions, EndingDeletesOnlyThatSession) {
  const std::int64_t boss = token_id("boss");
  const std::string a = start(boss), b = start(boss);
  EXPECT_EQ(db::end_session(c(), a), true);
  EXPECT_EQ(db::end_session(c(), a), false);
  EXPECT_EQ(db::session_admin(c(), a), std::nullopt);
  EXPECT_EQ(db::session_admin(c(), b), "boss");
  EXPECT_EQ(db::end_session(c(), "not a session"), false);
  EXPECT_EQ(count(), 1);
}

TEST_F(DbSessions, PruneDropsExpiredRowsOnly) {
  const std::int64_t boss = token_id("boss");
  const std::string live = start(boss);
  start(boss);
  start(boss, 0);  // ends at once
  exec("UPDATE admin_sessions SET expires_at = unixepoch() - 86400 WHERE rowid = 2");
  auto pruned = db::prune_sessions(c());
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db::session_admin(c(), live), "boss");
  EXPECT_EQ(db::prune_sessions(c()).value_or(-1), 0);
}

TEST_F(DbSessions, FormTokenIsBoundToTheSessionAndNotStored) {
  const std::string a = start(token_id("boss")), b = start(token_id("ana"));
  const std::string ta = db::session_csrf(a);
  EXPECT_TRUE(std::regex_match(ta, std::regex("[0-9a-f]{64}"))) << ta;
  EXPECT_EQ(db::session_csrf(a), ta);
  EXPECT_NE(db::session_csrf(b), ta);
  const core::Blake3Digest digest = core::blake3(a);
  EXPECT_NE(core::to_hex(digest.data(), digest.size()), ta);
  EXPECT_EQ(count("hex(id_hash) = upper('" + ta + "')"), 0);
}

TEST_F(DbSessions, ErrorsReadAsNoSession) {
  const std::string s = start(token_id("boss"));
  exec("DROP TABLE admin_sessions");
  EXPECT_EQ(db::session_admin(c(), s), std::nullopt);
  EXPECT_FALSE(db::create_session(c(), 1, kHours12).has_value());
  EXPECT_FALSE(db::end_session(c(), s).has_value());
  EXPECT_FALSE(db::prune_sessions(c()).has_value());
}

}  // namespace
