// The PostgreSQL engine under the metadata functions: SQL for both engines, values both ways,
// errors as values, transactions and the metadata lock, migrations, and a server that goes
// away and comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/db/postgres.hpp"
#include "server/db/postgres_schema.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/pg_database.hpp"

using db::Fault;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The error of a call expected to fail.
template <class T>
db::Error failure(const db::Result<T>& r) {
  return r ? db::Error{0, "(it succeeded)", 0, Fault::other} : r.error();
}

void exec(db::Connection& c, std::string_view sql) {
  auto done = c.exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// The first column of every row, as text.
std::vector<std::string> texts(db::Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message;
    if (!row || !*row) return out;
    out.push_back(st->column_text(0));
  }
}

std::int64_t scalar(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message;
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return row && *row ? st->column_int64(0) : -1;
}

// A connection to a fresh database of the run's cluster; no schema yet.
class Pg : public ::testing::Test {
 protected:
  void SetUp() override { c_ = connect(); }

  std::unique_ptr<db::PgConnection> connect() const {
    auto c = db::connect_postgres(db_.url());
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

  zelvo::test::TestDatabase db_;
  std::unique_ptr<db::PgConnection> c_;
};

TEST(PgSql, PlaceholdersAreRenumberedOutsideQuotesAndComments) {
  struct Case {
    std::string_view sql, text;
    int params;
  };
  const Case cases[] = {
      {"SELECT ?1", "SELECT $1", 1},
      {"VALUES (?1, ?2, ?10)", "VALUES ($1, $2, $10)", 10},
      {"WHERE a = ?2 OR ?2 IS NULL", "WHERE a = $2 OR $2 IS NULL", 2},
      {"SELECT '?1', ?1", "SELECT '?1', $1", 1},
      {"SELECT 'it''s ?1' || ?2", "SELECT 'it''s ?1' || $2", 2},
      {"SELECT \"odd?1\"\"?2\" FROM t WHERE x = ?1", "SELECT \"odd?1\"\"?2\" FROM t WHERE x = $1",
       1},
      {"SELECT 1 -- ?1\n, ?2", "SELECT 1 -- ?1\n, $2", 2},
      {"SELECT /* ?1 */ ?2", "SELECT /* ?1 */ $2", 2},
      {"SELECT 'open ?1", "SELECT 'open ?1", 0},
      {"SELECT ? , ?x", "SELECT ? , ?x", 0},
  };
  for (const auto& c : cases) {
    auto got = db::translate_placeholders(c.sql);
    EXPECT_EQ(got.text, c.text) << c.sql;
    EXPECT_EQ(got.params, c.params) << c.sql;
  }
}

TEST(PgSql, PasswordsAreMaskedInUrlsAndConnectErrors) {
  struct Case {
    std::string_view url, masked;
  };
  const Case cases[] = {
      {"postgresql://user:secret@db.example:5432/meta",
       "postgresql://user:***@db.example:5432/meta"},
      {"postgres://user:p%40ss@host/db", "postgres://user:***@host/db"},
      {"postgresql://user:a@b/c@host/db", "postgresql://user:***@host/db"},
      {"postgresql://host/db?sslmode=require&password=secret",
       "postgresql://host/db?sslmode=require&password=***"},
      {"postgresql://u:one@host/db?password=two", "postgresql://u:***@host/db?password=***"},
      {"postgresql://user@host:5432/db", "postgresql://user@host:5432/db"},
      {"postgresql://user:@host/db", "postgresql://user:@host/db"},
      // Mistyped URLs: one slash, none, no scheme.
      {"postgresql:/user:secret@host/db", "postgresql:/user:***@host/db"},
      {"postgres:user:secret@host/db", "postgres:user:***@host/db"},
      {"user:secret@host/db", "user:***@host/db"},
      {"postgresql:/user@host/db", "postgresql:/user@host/db"},
      {"postgresql:/u:one@host/db?password=two", "postgresql:/u:***@host/db?password=***"},
      // libpq's keyword/value form.
      {"host=h user=u password=secret dbname=d", "host=h user=u password=*** dbname=d"},
      {"host=h password = 'se cret\\' x' dbname=d", "host=h password = '***' dbname=d"},
      {"password=a@b:c host=h", "password=*** host=h"},
      // Both readings overlap here: their union is masked.
      {"host=h user=u:x password=p@q", "host=h user=u:***"},
      {"host=h passwordless=yes", "host=h passwordless=yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::mask_password(c.url), c.masked) << c.url;

  // libpq quotes what it cannot parse, URL or keyword/value text alike.
  const std::string_view unparsable[] = {
      "postgresql://u:s3cret@[::1/db",
      "postgresql:/u:s3cret@host/db",
      "host=h password=s3cret dbname",
      "host=h password='s3cret",
      "host=h password=s3cret bogus=1",
  };
  for (auto conninfo : unparsable) {
    auto c = db::connect_postgres(conninfo);
    ASSERT_FALSE(c.has_value()) << conninfo;
    EXPECT_THAT(c.error().message, Not(HasSubstr("s3cret"))) << conninfo;
  }
  auto c = db::connect_postgres(unparsable[0]);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message, HasSubstr("postgresql://u:***@[::1/db"));
}

TEST_F(Pg, ValuesRoundTripThroughEveryBinderAndReader) {
  exec(*c_, "CREATE TABLE t (k integer, b bytea, s text, i bigint)");
  // NUL, 0xff, a backslash, an 'x' and a quote: what a text form would mangle.
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x5c, 0x78, 0x27, 0x01};
  const std::string text = "Grüße '?1' \"?2\"";
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  constexpr auto small = std::numeric_limits<std::int64_t>::min();
  {
    auto ins = c_->prepare("INSERT INTO t (k, b, s, i) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins.has_value()) << ins.error().message;
    ASSERT_TRUE(
        ins->bind_int64(1, 1).bind_blob(2, bytes).bind_text(3, text).bind_int64(4, big).run());
    EXPECT_EQ(c_->changes(), 1);
  }
  {
    // The same SQL again: the cached statement, its old bindings gone.
    auto ins = c_->prepare("INSERT INTO t (k, b, s, i) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(ins->bind_int64(1, 2).bind_blob(2, {}).bind_text(3, "").bind_int64(4, small).run());
  }
  {
    auto ins = c_->prepare("INSERT INTO t (k, b, s, i) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(ins->bind_int64(1, 3).run());
  }

  auto st = c_->prepare("SELECT k, b, s, i FROM t ORDER BY k");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_THAT(st->column_blob(1), ElementsAreArray(bytes));
  EXPECT_EQ(st->column_text(1), std::string("\0\xff\\x'\x01", 6));
  EXPECT_EQ(st->column_text(2), text);
  EXPECT_EQ(st->column_int64(3), big);
  EXPECT_FALSE(st->is_null(1));

  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_FALSE(st->is_null(1));
  EXPECT_THAT(st->column_blob(1), IsEmpty());
  EXPECT_FALSE(st->is_null(2));
  EXPECT_EQ(st->column_text(2), "");
  EXPECT_EQ(st->column_int64(3), small);

  ASSERT_TRUE(st->step().value_or(false));
  for (int col : {1, 2, 3}) EXPECT_TRUE(st->is_null(col)) << col;
  EXPECT_EQ(st->column_opt_text(2), std::nullopt);
  EXPECT_EQ(st->column_opt_int64(3), std::nullopt);
  EXPECT_THAT(st->column_blob(1), IsEmpty());
  EXPECT_FALSE(st->step().value_or(true));

  // Booleans read as booleans, and as integers.
  auto flags = c_->prepare("SELECT true, false, 2::smallint, 0::smallint");
  ASSERT_TRUE(flags.has_value());
  ASSERT_TRUE(flags->step().value_or(false));
  EXPECT_TRUE(flags->column_bool(0));
  EXPECT_FALSE(flags->column_bool(1));
  EXPECT_TRUE(flags->column_bool(2));
  EXPECT_FALSE(flags->column_bool(3));
  EXPECT_EQ(flags->column_int64(0), 1);
  EXPECT_EQ(flags->column_int64(1), 0);
}

TEST_F(Pg, NestedUseOfOneStatementRunsTwoCursors) {
  exec(*c_, "CREATE TABLE t (k integer); INSERT INTO t VALUES (1), (2)");
  constexpr std::string_view sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  auto outer = c_->prepare(sql);
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(outer->bind_int64(1, 1).step().value_or(false));
  EXPECT_THAT(texts(*c_, "SELECT k FROM t WHERE k >= 2 ORDER BY k"), ElementsAre("2"));
  {
    auto inner = c_->prepare(sql);
    ASSERT_TRUE(inner.has_value()) << inner.error().message;
    ASSERT_TRUE(inner->bind_int64(1, 2).step().value_or(false));
    EXPECT_EQ(inner->column_int64(0), 2);
  }
  EXPECT_EQ(outer->column_int64(0), 1);
  ASSERT_TRUE(outer->step().value_or(false));
  EXPECT_EQ(outer->column_int64(0), 2);
}

TEST_F(Pg, BindMistakesAreReportedByStepAndWriteNothing) {
  exec(*c_, "CREATE TABLE t (s text)");
  struct Case {
    std::string_view what;
    std::function<void(db::Statement&)> bind;
    std::string_view message;
  };
  const Case cases[] = {
      {"text with a NUL byte",
       [](db::Statement& st) { st.bind_text(1, std::string_view("a\0b", 3)); },
       "parameter ?1: text contains a NUL byte"},
      {"a parameter the SQL lacks",
       [](db::Statement& st) { st.bind_text(1, "a").bind_int64(2, 1); },
       "parameter ?2 is not in the statement"},
  };
  for (const auto& c : cases) {
    auto st = c_->prepare("INSERT INTO t (s) VALUES (?1)");
    ASSERT_TRUE(st.has_value());
    c.bind(*st);
    auto row = st->step();
    ASSERT_FALSE(row.has_value()) << c.what;
    EXPECT_EQ(row.error().message, c.message) << c.what;
  }
  EXPECT_EQ(scalar(*c_, "SELECT count(*) FROM t"), 0);
}

TEST_F(Pg, ChangesCountsTheLastInsertUpdateOrDelete) {
  exec(*c_, "CREATE TABLE t (k integer); INSERT INTO t VALUES (1), (2), (3)");
  EXPECT_EQ(c_->changes(), 3);
  auto up = c_->prepare("UPDATE t SET k = k + 10 WHERE k <= ?1");
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE(up->bind_int64(1, 2).run());
  EXPECT_EQ(c_->changes(), 2);
  EXPECT_EQ(scalar(*c_, "SELECT count(*) FROM t"), 3);
  EXPECT_EQ(c_->changes(), 2) << "a SELECT changes nothing";
  exec(*c_, "DELETE FROM t WHERE k < 0");
  EXPECT_EQ(c_->changes(), 0);
}

TEST_F(Pg, ErrorsCarryTheServersMessageAndWhatKindOfFault) {
  exec(*c_, "CREATE TABLE u (k integer PRIMARY KEY); INSERT INTO u VALUES (1)");
  auto other = connect();
  ASSERT_NE(other, nullptr);

  struct Case {
    std::string_view what;
    std::function<db::Error()> fail;
    Fault fault;
    std::string_view message;
  };
  const Case cases[] = {
      {"a duplicate key",
       [&] {
         auto st = c_->prepare("INSERT INTO u (k) VALUES (?1)");
         return st ? failure(st->bind_int64(1, 1).run()) : st.error();
       },
       Fault::unique, R"(duplicate key value violates unique constraint "u_pkey")"},
      {"bad SQL", [&] { return failure(c_->prepare("SELEC 1")); }, Fault::other,
       R"(syntax error at or near "SELEC")"},
      {"a lock wait that timed out",
       [&] {
         // The other connection holds the metadata lock alone.
         EXPECT_TRUE(other->begin());
         EXPECT_TRUE(other->lock_meta(db::MetaLock::exclusive));
         EXPECT_TRUE(c_->exec("SET lock_timeout = '10ms'"));
         EXPECT_TRUE(c_->begin());
         auto locked = c_->lock_meta(db::MetaLock::shared);
         c_->rollback();
         other->rollback();
         return failure(locked);
       },
       Fault::busy, "canceling statement due to lock timeout"},
  };
  for (const auto& c : cases) {
    const db::Error e = c.fail();
    EXPECT_EQ(e.fault, c.fault) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
  }
}

TEST_F(Pg, TransactionsCommitRollBackAndHoldTheMetadataLock) {
  exec(*c_, "CREATE TABLE t (k integer PRIMARY KEY)");
  auto other = connect();
  ASSERT_NE(other, nullptr);
  const std::string try_shared =
      "SELECT pg_try_advisory_xact_lock_shared(" + std::to_string(db::kLockMeta) + ")";
  const std::string try_exclusive =
      "SELECT pg_try_advisory_xact_lock(" + std::to_string(db::kLockMeta) + ")";

  EXPECT_FALSE(c_->lock_meta(db::MetaLock::shared))
      << "outside a transaction it would hold nothing";

  ASSERT_TRUE(c_->begin());
  exec(*c_, "INSERT INTO t VALUES (1)");
  c_->rollback();
  EXPECT_EQ(scalar(*c_, "SELECT count(*) FROM t"), 0);

  ASSERT_TRUE(c_->begin());
  ASSERT_TRUE(c_->lock_meta(db::MetaLock::exclusive));
  EXPECT_EQ(scalar(*other, try_shared), 0);
  ASSERT_TRUE(c_->commit());
  EXPECT_EQ(scalar(*other, try_shared), 1);

  ASSERT_TRUE(c_->begin());
  ASSERT_TRUE(c_->lock_meta(db::MetaLock::shared));
  EXPECT_EQ(scalar(*other, try_shared), 1);
  EXPECT_EQ(scalar(*other, try_exclusive), 0);
  exec(*c_, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(c_->commit());
  EXPECT_EQ(scalar(*c_, "SELECT count(*) FROM t"), 1);

  // An error aborts the transaction: its COMMIT must not read as success.
  ASSERT_TRUE(c_->begin());
  exec(*c_, "INSERT INTO t VALUES (2)");
  EXPECT_FALSE(c_->exec("INSERT INTO t VALUES (1)"));
  auto committed = c_->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, "the transaction was rolled back after an earlier error");
  EXPECT_THAT(texts(*c_, "SELECT k FROM t ORDER BY k"), ElementsAre("1"));
}

TEST_F(Pg, ServersStartingTogetherMigrateAFreshDatabaseOnce) {
  std::vector<db::Result<std::unique_ptr<db::Connection>>> opened(2);
  {
    std::vector<std::jthread> starts;
    for (auto& slot : opened)
      starts.emplace_back([&slot, this] { slot = db::open_postgres(db_.url()); });
  }
  for (const auto& o : opened) ASSERT_TRUE(o.has_value()) << o.error().message;

  std::vector<std::string> versions;
  for (std::int64_t v = 1; v <= db::pg_schema_version(); ++v) versions.push_back(std::to_string(v));
  EXPECT_THAT(texts(*c_, "SELECT version FROM schema_migrations ORDER BY version"),
              ElementsAreArray(versions));

  // A later start finds nothing to do.
  ASSERT_TRUE(db::open_postgres(db_.url()).has_value());
  EXPECT_EQ(scalar(*c_, "SELECT count(*) FROM schema_migrations"), db::pg_schema_version());
}

TEST_F(Pg, SchemaHasTheSqliteColumnsInByteOrderText) {
  ASSERT_TRUE(db::open_postgres(db_.url()).has_value());
  struct Case {
    std::string_view table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"tokens",
       {"id", "name", "token_hash", "source", "created_at", "expires_at", "revoked_at",
        "is_admin", "role", "games", "last_used_at"}},
      {"builds",
       {"id", "game", "platform", "version", "rev", "config", "size", "files", "chunks",
        "uploaded_by", "created_at", "broken", "pinned", "note"}},
      {"streams", {"game", "name", "platform", "build_id", "updated_at", "description"}},
      {"stream_history", {"seq", "game", "name", "platform", "build_id", "set_at"}},
      {"events", {"seq", "at", "who", "action", "game", "detail"}},
      {"admin_sessions", {"id_hash", "token_id", "created_at", "expires_at"}},
  };
  for (const auto& c : cases) {
    auto st = c_->prepare(
        "SELECT column_name FROM information_schema.columns WHERE table_name = ?1 "
        "ORDER BY ordinal_position");
    ASSERT_TRUE(st.has_value());
    st->bind_text(1, c.table);
    std::vector<std::string> got;
    while (st->step().value_or(false)) got.push_back(st->column_text(0));
    EXPECT_EQ(got, c.columns) << c.table;
  }
  EXPECT_THAT(texts(*c_,
                    "SELECT table_name || '.' || column_name FROM information_schema.columns "
                    "WHERE table_schema = 'public' AND data_type = 'text' "
                    "AND collation_name IS DISTINCT FROM 'C'"),
              IsEmpty());

  // Ids of the wrong length are refused when written; times default to the statement's.
  auto ins = c_->prepare(
      "INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) "
      "VALUES (?1, 'g', 'p', 0, 0, 0, 'u') RETURNING created_at = unixepoch()");
  ASSERT_TRUE(ins.has_value());
  const std::vector<std::uint8_t> short_id(15, 1), id(16, 1);
  auto refused = ins->bind_blob(1, short_id).step();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("builds_id_check"));
  ASSERT_TRUE(ins->bind_blob(1, id).step().value_or(false));
  EXPECT_TRUE(ins->column_bool(0));
}

TEST_F(Pg, ASchemaNewerThanTheServerIsRefused) {
  ASSERT_TRUE(db::open_postgres(db_.url()).has_value());
  const std::int64_t newer = db::pg_schema_version() + 1;
  exec(*c_, "INSERT INTO schema_migrations VALUES (" + std::to_string(newer) + ", 0)");
  auto refused = db::open_postgres(db_.url());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "database schema version " + std::to_string(newer) +
                                         " is newer than this server understands (" +
                                         std::to_string(db::pg_schema_version()) +
                                         "); upgrade zelvo-server");
}

// The error of a query expected to fail, whether prepare() or step() reports it.
db::Error query_error(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  return st ? failure(st->step()) : st.error();
}

TEST(PgServerGone, CallsFailAsUnavailableAndServiceResumesAfterARestart) {
  zelvo::test::PrivateCluster cluster;
  auto opened = db::open_postgres(cluster.url());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Connection& c = **opened;
  exec(c, "CREATE TABLE kept (k integer)");
  constexpr std::string_view count = "SELECT count(*) FROM kept";
  EXPECT_EQ(scalar(c, count), 0);

  // The server restarts inside a transaction: COMMIT fails, and no new session quietly takes
  // the transaction's place.
  ASSERT_TRUE(c.begin());
  exec(c, "INSERT INTO kept VALUES (1)");
  cluster.stop();
  cluster.start();
  auto committed = c.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().fault, Fault::unavailable) << committed.error().message;
  const db::Error inside = query_error(c, count);
  EXPECT_EQ(inside.fault, Fault::unavailable) << inside.message;
  c.rollback();
  EXPECT_EQ(scalar(c, count), 0) << "the statement cached before is prepared again";

  // While the server is down, each call tries to reconnect and fails at once.
  cluster.stop();
  for (int i = 0; i < 2; ++i) {
    const db::Error down = query_error(c, count);
    EXPECT_EQ(down.fault, Fault::unavailable) << down.message;
  }

  cluster.start();
  exec(c, "INSERT INTO kept VALUES (2)");
  EXPECT_EQ(scalar(c, count), 1);

  // A restart while the connection sits idle (between requests): the server's goodbye is
  // noticed before the next statement, which runs on a new session rather than failing.
  cluster.stop();
  cluster.start();
  EXPECT_EQ(scalar(c, count), 1);
}

}  // namespace
