// Admin sessions: start, identify, end, prune, and the form token derived from a session.
// Time moves by rewriting rows.

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "server/db/sessions.hpp"
#include "server/db/tokens.hpp"
#include "tests/support/meta_engines.hpp"

namespace {

// The default session length: 12 × 3600 = 43200 seconds.
constexpr std::int64_t kHours12 = 12 * 3600;

// A parameterized fixture; the instantiation at the end runs every test once for each value from
// all_engines().
class DbSessions : public zelvo::test::MetaTest {
 protected:
  // Issues a token and returns its row id.
  std::int64_t token_id(std::string_view name, bool admin = true) {
    // create_token returns the token text. token_ident looks that text up to get the row id, and
    // -1 is returned if either step fails.
    auto t = db::create_token(c(), name, "admin", std::nullopt, admin);
    EXPECT_TRUE(t.has_value());
    auto who = db::token_ident(c(), t.value_or(""));
    EXPECT_TRUE(who.has_value());
    return who ? who->id : -1;
  }
  std::string start(std::int64_t token, std::int64_t secs = kHours12) {
    auto s = db::create_session(c(), token, secs);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    // Returns the session id, or an empty string after a recorded failure.
    return s.value_or("");
  }
  // Runs sql with ?1 bound to the digest of a session id (or of any text).
  void with_digest(std::string_view sql, std::string_view id) {
    auto st = c().prepare(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // Sessions are found in admin_sessions by the blake3 digest of their id, so fixtures that
    // change one row bind the digest.
    ASSERT_TRUE(st->bind_blob(1, core::blake3(id)).run().has_value()) << sql;
  }
  std::int64_t count() { return scalar("SELECT count(*) FROM admin_sessions"); }
};

TEST_P(DbSessions, IdIsRandomHexStoredOnlyAsItsDigest) {
  const std::int64_t boss = token_id("boss");
  const std::string a = start(boss), b = start(boss);
  // 64 lowercase hex characters, which is 32 bytes written as hex.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(count(), 2);
  for (const std::string& id : {a, b}) {
    auto st = c().prepare("SELECT token_id, expires_at - created_at FROM admin_sessions WHERE id_hash = ?1");
    ASSERT_TRUE(st.has_value());
    st->bind_blob(1, core::blake3(id));
    ASSERT_TRUE(st->step().value_or(false)) << id;
    EXPECT_EQ(st->column_int64(0), boss);
    // The stored lifetime is expires_at − created_at, which equals the secs passed to
    // create_session.
    EXPECT_EQ(st->column_int64(1), kHours12);
  }
}

TEST_P(DbSessions, IdentifiesOnlyLiveSessionsOfValidAdminTokens) {
  const std::string boss = start(token_id("boss"));
  EXPECT_EQ(db::session_admin(c(), boss), "boss");
  // Dropping the first character leaves no matching digest, and the empty string matches nothing
  // either.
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
    // Each case uses a token of its own, so breaking it leaves boss and the earlier cases
    // untouched.
    const std::int64_t id = token_id(tc.name);
    const std::string s = start(id);
    ASSERT_EQ(db::session_admin(c(), s), tc.name) << tc.what;
    // Replaces the ID placeholder with the token's row id before running the statement.
    exec(std::regex_replace(tc.breaks_it, std::regex("ID"), std::to_string(id)));
    EXPECT_EQ(db::session_admin(c(), s), std::nullopt) << tc.what;
  }
  // A session a minute from its end still counts.
  exec("UPDATE admin_sessions SET expires_at = unixepoch() + 60");
  EXPECT_EQ(db::session_admin(c(), boss), "boss");
}

// The token behind a session is judged as the admin's name is: the same live sessions only.
TEST_P(DbSessions, SessionTokenIsTheTokenOfALiveSession) {
  const std::int64_t boss = token_id("boss"), ana = token_id("ana");
  const std::string a = start(boss), b = start(ana);
  EXPECT_EQ(db::session_token(c(), a), boss);
  EXPECT_EQ(db::session_token(c(), b), ana);
  EXPECT_EQ(db::session_token(c(), a.substr(1)), std::nullopt);
  // Revoking boss ends only the sessions backed by boss; ana's session still resolves.
  exec("UPDATE tokens SET revoked_at = unixepoch() WHERE id = " + std::to_string(boss));
  EXPECT_EQ(db::session_token(c(), a), std::nullopt);
  EXPECT_EQ(db::session_token(c(), b), ana);
}

TEST_P(DbSessions, EndingDeletesOnlyThatSession) {
  const std::int64_t boss = token_id("boss");
  const std::string a = start(boss), b = start(boss);
  // end_session reports whether a row was deleted, so the same id gives true once and then false.
  EXPECT_EQ(db::end_session(c(), a), true);
  EXPECT_EQ(db::end_session(c(), a), false);
  EXPECT_EQ(db::session_admin(c(), a), std::nullopt);
  EXPECT_EQ(db::session_admin(c(), b), "boss");
  EXPECT_EQ(db::end_session(c(), "not a session"), false);
  EXPECT_EQ(count(), 1);
}

TEST_P(DbSessions, PruneDropsExpiredRowsOnly) {
  const std::int64_t boss = token_id("boss");
  const std::string live = start(boss);
  const std::string expired = start(boss);
  // A lifetime of 0 makes expires_at equal to created_at, so this session counts as expired at
  // once.
  start(boss, 0);  // ends at once
  // Moves the second session's expiry a day into the past. Trace: that session plus the
  // zero-length one make the 2 rows pruned below, leaving only the live session.
  with_digest("UPDATE admin_sessions SET expires_at = unixepoch() - 86400 WHERE id_hash = ?1", expired);
  auto pruned = db::prune_sessions(c());
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db::session_admin(c(), live), "boss");
  // A second prune finds nothing left to drop.
  EXPECT_EQ(db::prune_sessions(c()).value_or(-1), 0);
}

TEST_P(DbSessions, FormTokenIsBoundToTheSessionAndNotStored) {
  const std::string a = start(token_id("boss")), b = start(token_id("ana"));
  // session_csrf takes only the session id and no connection, and repeated calls give the same
  // value.
  const std::string ta = db::session_csrf(a);
  EXPECT_TRUE(std::regex_match(ta, std::regex("[0-9a-f]{64}"))) << ta;
  EXPECT_EQ(db::session_csrf(a), ta);
  EXPECT_NE(db::session_csrf(b), ta);
  const core::Blake3Digest digest = core::blake3(a);
  // The form token is not the hex of the plain digest that is stored as id_hash.
  EXPECT_NE(core::to_hex(digest.data(), digest.size()), ta);
  std::array<std::uint8_t, 32> ta_bytes{};
  // Decodes the 64 hex characters into 32 bytes, two characters per byte, to check that no id_hash
  // row equals them.
  for (std::size_t i = 0; i < ta_bytes.size(); ++i)
    ta_bytes[i] = static_cast<std::uint8_t>(std::stoi(ta.substr(2 * i, 2), nullptr, 16));
  auto st = c().prepare("SELECT count(*) FROM admin_sessions WHERE id_hash = ?1");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->bind_blob(1, ta_bytes).step().value_or(false));
  EXPECT_EQ(st->column_int64(0), 0);
}

TEST_P(DbSessions, ErrorsReadAsNoSession) {
  const std::string s = start(token_id("boss"));
  exec("DROP TABLE admin_sessions");
  // With the table gone, session_admin turns the error into nullopt, while create, end and prune
  // return the error itself.
  EXPECT_EQ(db::session_admin(c(), s), std::nullopt);
  EXPECT_FALSE(db::create_session(c(), 1, kHours12).has_value());
  EXPECT_FALSE(db::end_session(c(), s).has_value());
  EXPECT_FALSE(db::prune_sessions(c()).has_value());
}

// The empty prefix leaves the generated names as DbSessions/<engine>, with the suffix produced by
// engine_name.
INSTANTIATE_TEST_SUITE_P(, DbSessions, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
