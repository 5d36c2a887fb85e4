// Access tokens: issue, identify, expire, revoke, list. Time moves by rewriting rows.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "server/db/sessions.hpp"
#include "server/db/sqlite.hpp"
#include "server/db/tokens.hpp"
#include "tests/support/meta_engines.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Seconds in seven days: 7 × 86400 = 604800. These tests use it as the lifetime of p4 tokens.
constexpr std::int64_t week = 604800;

// Like DbStreams, this fixture runs once per engine. Tests move time by rewriting the rows' times
// rather than by waiting.
class DbTokens : public zelvo::test::MetaTest {
 protected:
  // Returns the token text, or an empty string after recording a failure. The defaults give a
  // non-expiring, non-admin token from source "admin".
  std::string issue(std::string_view name, std::string_view source = "admin",
                    std::optional<std::int64_t> lifetime = std::nullopt, bool admin = false) {
    auto t = db::create_token(c(), name, source, lifetime, admin);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t.value_or("");
  }

  // Runs one statement with ?1 bound to a token's digest, e.g. to move its times.
  void with_token(std::string_view sql, std::string_view token) {
    auto st = c().prepare(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // The tokens table stores the blake3 digest of the full token text, so binding the digest
    // selects that token's row.
    st->bind_blob(1, core::blake3(token));
    ASSERT_TRUE(st->run().has_value());
    // Exactly one changed row is required, so a text that matches no row fails the test instead of
    // silently moving nothing.
    ASSERT_EQ(c().changes(), 1);
  }
};
using DbTokensSqlite = zelvo::test::OnSqlite<DbTokens>;

std::string file_bytes(const fs::path& p) {
  // Reads the whole file as bytes. A file that cannot be opened yields an empty string.
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Returns true for an empty string; any upper-case hex digit makes it false.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

TEST_P(DbTokens, IssuedTokenHasItsShapeAndOnlyItsDigestIsStored) {
  ASSERT_EQ(db::token_prefix.size(), 3u);
  EXPECT_TRUE(std::islower(db::token_prefix[0]) && std::islower(db::token_prefix[1]));
  EXPECT_EQ(db::token_prefix[2], '_');

  const std::string a = issue("ana", "admin", std::nullopt, true);
  const std::string b = issue("ana");
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    // 67 characters: the 3-character prefix followed by 64 lower-case hex digits.
    ASSERT_EQ(t.size(), 67u) << t;
    EXPECT_TRUE(t.starts_with(db::token_prefix)) << t;
    EXPECT_TRUE(is_lower_hex(t.substr(3))) << t;
  }

  // Rows come back in id order, which matches the order in which a and b were issued.
  auto st = c().prepare("SELECT token_hash, source, expires_at IS NULL FROM tokens ORDER BY id");
  ASSERT_TRUE(st.has_value());
  for (const auto& t : {a, b}) {
    ASSERT_TRUE(st->step().value());
    // The stored hash is the digest of the whole text, prefix included. The source defaults to
    // "admin", and with no lifetime expires_at is NULL.
    const auto want = core::blake3(t);
    EXPECT_THAT(st->column_blob(0), ElementsAreArray(want));
    EXPECT_EQ(st->column_text(1), "admin");
    EXPECT_TRUE(st->column_bool(2));
  }
}

TEST_F(DbTokensSqlite, NeitherTheTextNorItsDigitsReachTheFiles) {
  const std::string a = issue("ana", "admin", std::nullopt, true);
  const std::string b = issue("ana");
  // On SQLite the database file and its write-ahead log together must not contain the hex part of
  // either token.
  const std::string stored =
      file_bytes(root() / "meta.sqlite") + file_bytes(root() / "meta.sqlite-wal");
  // A wrong path would read as empty and make every search fail trivially; this check rules that
  // out.
  ASSERT_FALSE(stored.empty());
  for (const auto& t : {a, b}) EXPECT_EQ(stored.find(t.substr(3)), std::string::npos);
}

TEST_P(DbTokens, IdentifiesOnlyTheExactText) {
  const std::string ana = issue("ana", "admin", std::nullopt, true);
  const std::string bo = issue("bo", "p4", week, false);

  auto who = db::token_ident(c(), ana);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->name, "ana");
  EXPECT_TRUE(who->is_admin);
  who = db::token_ident(c(), bo);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->name, "bo");
  EXPECT_FALSE(who->is_admin);

  std::string upper = ana;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each entry differs from a valid token by one change: case changed, a trailing newline, a
  // leading space, the last character cut off, the bare prefix, or nothing at all.
  const std::string not_tokens[] = {
      ana.substr(db::token_prefix.size()),  // prefix stripped
      upper,
      ana + "\n",
      " " + ana,
      ana.substr(0, 66),
      std::string(db::token_prefix),
      "",
  };
  for (const auto& t : not_tokens) EXPECT_EQ(db::token_ident(c(), t), std::nullopt) << t;
}

TEST_P(DbTokens, P4TokenLastsExactlyItsLifetime) {
  const std::string t = issue("pat", "p4", week, false);
  // The lifetime is stored as the gap between expires_at and created_at.
  EXPECT_EQ(scalar("SELECT expires_at - created_at FROM tokens"), week);

  // Issued `back` seconds ago; a clock tick during the test can only make it older.
  const struct {
    std::int64_t back;
    bool valid;
  } cases[] = {{0, true}, {week - 60, true}, {week, false}, {week + 3600, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.back);
    // Rewrites the only row as created back seconds ago with a week's lifetime. At back = week,
    // expires_at equals now and the token already counts as expired; week - 60 leaves a minute of
    // room for the clock.
    auto st = c().prepare(
        "UPDATE tokens SET created_at = unixepoch() - ?1, expires_at = unixepoch() - ?1 + ?2");
    ASSERT_TRUE(st.has_value());
    st->bind_int64(1, tc.back).bind_int64(2, week);
    ASSERT_TRUE(st->run().has_value());
    EXPECT_EQ(db::token_ident(c(), t).has_value(), tc.valid);
  }
}

TEST_P(DbTokens, TokenWithoutLifetimeNeverExpires) {
  const std::string t = issue("ana");
  // The token is moved twenty years back and has no expires_at, so token_ident must still accept
  // it.
  with_token("UPDATE tokens SET created_at = created_at - 20 * 365 * 86400 WHERE token_hash = ?1", t);
  EXPECT_TRUE(db::token_ident(c(), t).has_value());
}

TEST_P(DbTokens, RevokeStopsEveryTokenOfTheName) {
  const std::string ana1 = issue("ana");
  const std::string ana2 = issue("ana", "p4", week, false);
  const std::string ana_expired = issue("ana", "p4", week, false);
  const std::string ana_old = issue("ana");
  const std::string bo = issue("bo");
  // ana_expired expired 10 seconds ago and ana_old was revoked at time 1000, so before the revoke
  // only ana1 and ana2 are usable.
  with_token("UPDATE tokens SET expires_at = unixepoch() - 10 WHERE token_hash = ?1", ana_expired);
  with_token("UPDATE tokens SET revoked_at = 1000 WHERE token_hash = ?1", ana_old);
  EXPECT_TRUE(db::token_ident(c(), ana1).has_value());
  EXPECT_TRUE(db::token_ident(c(), ana2).has_value());

  EXPECT_EQ(db::revoke_token(c(), "ana"), true);
  for (const auto& t : {ana1, ana2, ana_expired, ana_old})
    EXPECT_EQ(db::token_ident(c(), t), std::nullopt);
  EXPECT_TRUE(db::token_ident(c(), bo).has_value());
  // Expired ones are revoked too; an earlier revocation keeps its time.
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE name = 'ana' AND revoked_at >= created_at"), 3);
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE name = 'ana' AND revoked_at = 1000"), 1);

  // Once every ana token is revoked, revoking ana again reports false. Names match exactly, so
  // case and a trailing space matter, and nobody has no tokens at all.
  for (const char* name : {"ana", "nobody", "ANA", "bo "})
    EXPECT_EQ(db::revoke_token(c(), name), false) << name;
  EXPECT_TRUE(db::token_ident(c(), bo).has_value());
}

TEST_P(DbTokens, ListsEveryTokenOldestFirst) {
  // An empty table lists as an empty vector, not as an error.
  auto empty = db::list_tokens(c());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::string ana = issue("ana", "admin", std::nullopt, true);
  const std::string bo = issue("bo", "p4", week, false);
  const std::string cy = issue("cy");
  ASSERT_EQ(db::revoke_token(c(), "cy"), true);
  // Issued ana, bo, cy; created bo, ana, cy.
  with_token("UPDATE tokens SET created_at = 1000 WHERE token_hash = ?1", bo);
  with_token("UPDATE tokens SET created_at = 2000 WHERE token_hash = ?1", ana);
  with_token("UPDATE tokens SET created_at = 3000 WHERE token_hash = ?1", cy);
  // bo's expiry is moved into the past; an expired token is still listed with its expires_at.
  with_token("UPDATE tokens SET expires_at = 1500 WHERE token_hash = ?1", bo);

  // The listing follows created_at: bo (1000), ana (2000), cy (3000), whatever the issue order. cy
  // was revoked above and so shows as revoked.
  auto got = db::list_tokens(c());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  const struct {
    const char* name;
    const char* source;
    std::int64_t created_at;
    std::optional<std::int64_t> expires_at;
    bool revoked;
    bool is_admin;
  } want[] = {
      {"bo", "p4", 1000, 1500, false, false},
      {"ana", "admin", 2000, std::nullopt, false, true},
      {"cy", "admin", 3000, std::nullopt, true, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const db::TokenInfo& t = (*got)[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.source, want[i].source);
    EXPECT_EQ(t.created_at, want[i].created_at);
    EXPECT_EQ(t.expires_at, want[i].expires_at);
    EXPECT_EQ(t.revoked, want[i].revoked);
    EXPECT_EQ(t.is_admin, want[i].is_admin);
  }
}

TEST_P(DbTokens, TokensOfOneSecondListInIssueOrder) {
  for (const char* name : {"ana", "bo", "cy"}) issue(name);
  // All three rows now share one created_at, so only the tie-break decides their order.
  exec("UPDATE tokens SET created_at = 1000");
  // Changing a row must not move it in the listing (PostgreSQL writes the new row version at
  // the end of the table).
  ASSERT_EQ(db::revoke_token(c(), "ana"), true);
  auto got = db::list_tokens(c());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::vector<std::string> names;
  for (const auto& t : *got) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ana", "bo", "cy"}));
}

TEST_F(DbTokensSqlite, TokensFromBeforeIsAdminAreNotAdmin) {
  // A well-shaped token text: the prefix followed by 64 hex digits.
  const std::string old = std::string(db::token_prefix) + std::string(64, 'a');
  {
    sqlite3* h = nullptr;
    // A second connection opened directly on the database file creates the tokens table in its old
    // shape, without is_admin, role, games or last_used_at columns, and inserts one row. The inner
    // scope ends that connection before c() is used.
    ASSERT_EQ(sqlite3_open((root() / "meta.sqlite").c_str(), &h), SQLITE_OK);
    db::SqliteConnection raw(h);
    ASSERT_TRUE(raw.exec(
        "CREATE TABLE tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "token_hash BLOB NOT NULL UNIQUE, source TEXT NOT NULL DEFAULT 'admin', "
        "created_at INTEGER NOT NULL DEFAULT (unixepoch()), expires_at INTEGER, revoked_at INTEGER)"));
    auto st = raw.prepare("INSERT INTO tokens (name, token_hash) VALUES ('ops', ?1)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_blob(1, core::blake3(old)).run().has_value());
  }
  // token_ident and list_tokens both read the old row and treat it as not admin.
  auto who = db::token_ident(c(), old);
  ASSERT_TRUE(who.has_value());
  EXPECT_EQ(who->name, "ops");
  EXPECT_FALSE(who->is_admin);
  auto list = db::list_tokens(c());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "ops");
  EXPECT_FALSE(list->front().is_admin);
}

TEST_P(DbTokens, DatabaseErrorsAreReportedExceptByIdent) {
  const std::string t = issue("ana");
  exec("DROP TABLE tokens");
  // token_ident yields only an optional, so a failing query reads as an unknown token rather than
  // as an error.
  EXPECT_EQ(db::token_ident(c(), t), std::nullopt);
  // Each engine words it its own way; both name the table.
  auto created = db::create_token(c(), "bo", "admin", std::nullopt, false);
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message, HasSubstr("tokens"));
  auto revoked = db::revoke_token(c(), "ana");
  ASSERT_FALSE(revoked);
  EXPECT_THAT(revoked.error().message, HasSubstr("tokens"));
  auto listed = db::list_tokens(c());
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message, HasSubstr("tokens"));
}

TEST_P(DbTokens, RolesAndGamesAreStoredAndFound) {
  using core::Role;
  const struct {
    std::string name;
    db::Grant grant;
    std::optional<std::vector<std::string>> games;  // as found: sorted, without repeats
  } cases[] = {
      {"reader", {Role::read, std::vector<std::string>{"b", "a", "b"}}, std::vector<std::string>{"a", "b"}},
      {"pusher", {Role::push, std::vector<std::string>{"g.1"}}, std::vector<std::string>{"g.1"}},
      {"anywhere", {Role::push, std::nullopt}, std::nullopt},
      {"boss", {Role::admin, std::nullopt}, std::nullopt},
  };
  std::vector<std::string> tokens;
  for (const auto& k : cases) {
    // This create_token overload takes a Grant, a role plus an optional game list, in place of the
    // admin flag.
    auto t = db::create_token(c(), k.name, "admin", std::nullopt, k.grant);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    tokens.push_back(*t);
  }
  auto listed = db::list_tokens(c());
  ASSERT_TRUE(listed.has_value());
  // Tokens come back in the order issued, so entry i matches case i.
  ASSERT_EQ(listed->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    auto who = db::find_token(c(), tokens[i]);
    ASSERT_TRUE(who.has_value() && who->has_value()) << k.name;
    EXPECT_EQ((*who)->name, k.name);
    EXPECT_EQ((*who)->role, k.grant.role) << k.name;
    // is_admin must agree with the role: it is true only for admin.
    EXPECT_EQ((*who)->is_admin, k.grant.role == Role::admin) << k.name;
    EXPECT_EQ((*who)->games, k.games) << k.name;
    EXPECT_EQ((*listed)[i].role, k.grant.role) << k.name;
    EXPECT_EQ((*listed)[i].games, k.games) << k.name;
    EXPECT_EQ((*listed)[i].is_admin, k.grant.role == Role::admin) << k.name;
    EXPECT_EQ((*listed)[i].id, (*who)->id) << k.name;
    EXPECT_FALSE((*listed)[i].last_used_at.has_value()) << k.name;
  }
  // A list that would read back as every game, or one the column cannot hold, is refused.
  for (const auto& games : {std::vector<std::string>{}, std::vector<std::string>{"a,b"}, std::vector<std::string>{""}}) {
    auto refused = db::create_token(c(), "x", "admin", std::nullopt, db::Grant{Role::read, games});
    EXPECT_FALSE(refused.has_value()) << games.size();
  }
  // Only the four case tokens were stored; none of the refused grants inserted a row.
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens"), static_cast<std::int64_t>(std::size(cases)));
}

TEST_P(DbTokens, RevokeByIdEndsThatTokenAndItsSessionsOnly) {
  const std::string first = issue("boss", "admin", std::nullopt, true);
  const std::string second = issue("boss", "admin", std::nullopt, true);
  // Two tokens share a name and each has its own session, which shows that revoking by id touches
  // only one of them.
  const auto first_id = db::find_token(c(), first).value()->id;
  const auto second_id = db::find_token(c(), second).value()->id;
  auto s1 = db::create_session(c(), first_id, 3600);
  auto s2 = db::create_session(c(), second_id, 3600);
  ASSERT_TRUE(s1.has_value() && s2.has_value());

  auto revoked = db::revoke_token_id(c(), first_id);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message;
  // The result carries the name of the token that was revoked.
  EXPECT_EQ(*revoked, std::optional<std::string>("boss"));
  EXPECT_FALSE(db::token_ident(c(), first).has_value());
  EXPECT_TRUE(db::token_ident(c(), second).has_value());
  EXPECT_FALSE(db::session_admin(c(), *s1).has_value());
  EXPECT_EQ(db::session_admin(c(), *s2), std::optional<std::string>("boss"));
  // Revoking deletes only that token's rows from admin_sessions.
  EXPECT_EQ(scalar("SELECT count(*) FROM admin_sessions WHERE token_id = " + std::to_string(first_id)), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM admin_sessions WHERE token_id = " + std::to_string(second_id)), 1);

  // Once revoked it stays revoked, at its first time; an unknown id revokes nothing.
  exec("UPDATE tokens SET revoked_at = revoked_at - 100 WHERE id = " + std::to_string(first_id));
  const auto at = scalar("SELECT revoked_at FROM tokens WHERE id = " + std::to_string(first_id));
  // A repeated revocation and an unknown id both return no name.
  EXPECT_EQ(db::revoke_token_id(c(), first_id).value(), std::nullopt);
  EXPECT_EQ(db::revoke_token_id(c(), second_id + 100).value(), std::nullopt);
  EXPECT_EQ(scalar("SELECT revoked_at FROM tokens WHERE id = " + std::to_string(first_id)), at);
  // Only the second token is left unrevoked.
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE revoked_at IS NULL"), 1);
}

TEST_P(DbTokens, LastUseIsWrittenAtMostOnceAMinute) {
  const std::string t = issue("ana");
  const std::string other = issue("bo");
  const auto id = db::find_token(c(), t).value()->id;
  const std::string last = "SELECT last_used_at FROM tokens WHERE id = " + std::to_string(id);
  // true means the time was written. The second call within the same minute writes nothing.
  EXPECT_EQ(db::touch_token(c(), id).value(), true);
  const auto first = scalar(last);
  EXPECT_GE(first, scalar("SELECT created_at FROM tokens WHERE id = " + std::to_string(id)));
  EXPECT_EQ(db::touch_token(c(), id).value(), false);
  // 59 seconds ago is still within the minute; 60 is not.
  exec("UPDATE tokens SET last_used_at = last_used_at - 59 WHERE id = " + std::to_string(id));
  EXPECT_EQ(db::touch_token(c(), id).value(), false);
  // The refused touch left the value where it was moved to, first - 59.
  EXPECT_EQ(scalar(last), first - 59);
  exec("UPDATE tokens SET last_used_at = last_used_at - 1 WHERE id = " + std::to_string(id));
  // At 60 seconds the touch writes again, with a time no earlier than the first one.
  EXPECT_EQ(db::touch_token(c(), id).value(), true);
  EXPECT_GE(scalar(last), first);
  // Only that token's row.
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE last_used_at IS NULL"), 1);
  auto listed = db::list_tokens(c());
  ASSERT_TRUE(listed.has_value());
  // Entry 0 is ana, which was touched; entry 1 is bo, which never was.
  EXPECT_EQ((*listed)[0].last_used_at, std::optional<std::int64_t>(scalar(last)));
  EXPECT_EQ((*listed)[1].last_used_at, std::nullopt);
  (void)other;
}

// A database as the server before roles left it: admins by is_admin alone, no role, games or
// last use (and on PostgreSQL every change to tokens notifying).
TEST_P(DbTokens, AnOldDatabaseKeepsEveryTokensPowers) {
  // Three tokens, one of each kind the upgrade must map: an admin, a plain token and a p4 token
  // with a lifetime.
  const std::string admin = issue("boss", "admin", std::nullopt, true);
  const std::string normal = issue("ana");
  const std::string p4 = issue("pat", "p4", week);
  exec("UPDATE tokens SET role = 'push'");
  if (on_postgres()) {
    // On PostgreSQL both triggers are dropped before the columns, and tokens_changed is then
    // recreated at statement level. Deleting the record of migration 5 makes the schema look as it
    // did before that migration.
    exec("DROP TRIGGER tokens_updated ON tokens; DROP TRIGGER tokens_changed ON tokens;"
         "ALTER TABLE tokens DROP COLUMN role, DROP COLUMN games, DROP COLUMN last_used_at;"
         "CREATE TRIGGER tokens_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON tokens "
         "FOR EACH STATEMENT EXECUTE FUNCTION zelvo_tokens_changed();"
         "DELETE FROM schema_migrations WHERE version = 5");
  } else {
    exec("ALTER TABLE tokens DROP COLUMN role; ALTER TABLE tokens DROP COLUMN games;"
         "ALTER TABLE tokens DROP COLUMN last_used_at; DELETE FROM schema_migrations WHERE version = 5");
  }
  // A new connection meets the old schema. The checks below expect it to bring the table back up
  // to migration 5, give admin tokens the admin role and every other token push, and set no game
  // limit.
  auto upgraded = another();
  const struct {
    std::string token;
    core::Role role;
  } cases[] = {{admin, core::Role::admin}, {normal, core::Role::push}, {p4, core::Role::push}};
  for (const auto& k : cases) {
    auto who = db::find_token(*upgraded, k.token);
    ASSERT_TRUE(who.has_value() && who->has_value());
    EXPECT_EQ((*who)->role, k.role) << (*who)->name;
    EXPECT_EQ((*who)->is_admin, k.role == core::Role::admin) << (*who)->name;
    EXPECT_EQ((*who)->games, std::nullopt) << (*who)->name;
  }
  // Migration 5 is recorded again as the latest.
  EXPECT_EQ(scalar("SELECT max(version) FROM schema_migrations"), 5);
  // A new token without a role given is what every token was before: a pusher.
  exec("INSERT INTO tokens (name, token_hash) VALUES ('old-style', " +
       std::string(on_postgres() ? "'\\x" : "x'") + std::string(64, '7') + "')");
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE name = 'old-style' AND role = 'push'"), 1);
}

// With an empty prefix, each engine gets its own instance of every DbTokens test, named by
// engine_name.
INSTANTIATE_TEST_SUITE_P(, DbTokens, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
