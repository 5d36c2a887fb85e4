// Opening meta.sqlite: fresh files, reopening, upgrades, refusals; and the SQLite layer under it.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/db/schema.hpp"
#include "server/db/sqlite.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAre;

namespace {

class DbSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs the writable buffer from
    // tmpl.data(), not a temporary copy.
    std::string tmpl = (fs::temp_directory_path() / "db_schema_XXXXXX").string();
    // ASSERT here stops SetUp, and with it the test, if no directory could be made, so root_ is
    // never used empty.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A connection to root/meta.sqlite that runs none of open()'s steps, for building fixtures.
  std::unique_ptr<db::SqliteConnection> raw() const {
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2((root_ / "meta.sqlite").c_str(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle is wrapped before rc is checked. EXPECT is used rather than ASSERT because a
    // gtest ASSERT cannot appear in a function that returns a value.
    auto c = std::make_unique<db::SqliteConnection>(h);
    EXPECT_EQ(rc, SQLITE_OK);
    return c;
  }

  // Opens through db::open_sqlite, the code under test, with its default arguments.
  std::unique_ptr<db::SqliteConnection> open_ok() const {
    auto c = db::open_sqlite(root_);
    // gtest evaluates the streamed message only when the expectation fails, so error() is never
    // read from a successful result.
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  fs::path root_;
};

// One column of rows as text.
std::vector<std::string> texts(db::Connection& c, std::string_view sql) {
  // Collects column 0 of each row as text. It stops when step() reports no more rows, and records
  // a failure if step() returns an error instead.
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << st.error().message;
  if (!st) return out;
  // The loop runs while step() returns a value; the value is true for a row and false once the
  // rows are done.
  while (auto row = st->step()) {
    if (!*row) return out;
    out.push_back(st->column_text(0));
  }
  // Reached only when step() returned an error, which ends the while loop.
  ADD_FAILURE() << "step failed: " << sql;
  return out;
}

// Returns column 0 of the first row as an integer, or -1 when preparing fails or no row comes
// back; either case also records a failure.
std::int64_t scalar(db::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << st.error().message;
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return row && *row ? st->column_int64(0) : -1;
}

std::vector<std::string> columns(db::Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st.has_value());
  if (!st) return out;
  st->bind_text(1, table);
  while (st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// Statements currently prepared on the connection, cached or not.
int live_statements(db::SqliteConnection& c) {
  int n = 0;
  // sqlite3_next_stmt walks every statement prepared on the handle, so comparing counts before and
  // after shows whether prepare() kept a statement cached or left extras behind.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.handle(), s))
    ++n;
  return n;
}

TEST_F(DbSchema, FreshOpenCreatesTablesIndexAndUpgradeColumns) {
  auto c = open_ok();

  // Besides the named tables, sqlite_master holds SQLite's automatic indexes for UNIQUE and
  // non-rowid PRIMARY KEY constraints, and sqlite_sequence, which SQLite creates for an
  // AUTOINCREMENT column.
  EXPECT_THAT(texts(*c, "SELECT type || ' ' || name FROM sqlite_master"),
              UnorderedElementsAre("table tokens", "table sqlite_sequence", "table builds",
                                   "index sqlite_autoindex_tokens_1",
                                   "index sqlite_autoindex_builds_1", "index builds_by_version",
                                   "table streams", "index sqlite_autoindex_streams_1",
                                   "table stream_history", "table events", "table admin_sessions",
                                   "index sqlite_autoindex_admin_sessions_1", "table store_count",
                                   "table gc_runs", "table schema_migrations"));
  // texts() reads column_text, so the integer versions come back as strings; migrations 1 to 5 are
  // all recorded on a fresh file.
  EXPECT_THAT(texts(*c, "SELECT version FROM schema_migrations ORDER BY version"), ElementsAre("1", "2", "3", "4", "5"));

  // Each list is in declaration order, as columns() returns it, so the comparison also checks that
  // the columns added by upgrades sit at the end.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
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
  for (const auto& [table, cols] : want) EXPECT_EQ(columns(*c, table), cols) << table;

  EXPECT_THAT(texts(*c, "PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), 2);  // FULL: every commit reaches the disk
  // busy_timeout is in milliseconds, so lock waits give up after 5 seconds.
  EXPECT_EQ(scalar(*c, "PRAGMA busy_timeout"), 5000);
  {
    // Passing false as the second argument gives synchronous NORMAL instead of FULL. This second
    // connection opens while the first is still alive.
    auto relaxed = db::open_sqlite(root_, false);
    ASSERT_TRUE(relaxed.has_value()) << relaxed.error().message;
    EXPECT_EQ(scalar(**relaxed, "PRAGMA synchronous"), 1);  // NORMAL
  }

  // open() makes the database file and nothing else in the store directory.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(root_)) entries.insert(e.path().filename());
  // WAL mode may add the -wal and -shm side files, so they are allowed but not required;
  // meta.sqlite itself must exist.
  EXPECT_THAT(entries, IsSubsetOf({"meta.sqlite", "meta.sqlite-wal", "meta.sqlite-shm"}));
  EXPECT_TRUE(entries.contains("meta.sqlite"));
}

TEST_F(DbSchema, VersionLabelIsUniquePerGameAndPlatformOnlyWhenPresent) {
  auto c = open_ok();
  // Inserts a win64 build with the given blob id, game and optional version; the other required
  // columns get fixed values.
  auto insert = [&](std::string_view id, std::string_view game, std::optional<std::string_view> v) {
    auto st = c->prepare(
        "INSERT INTO builds (id, game, platform, version, size, files, chunks, uploaded_by) "
        "VALUES (?1, ?2, 'win64', ?3, 1, 1, 1, 'ana')");
    EXPECT_TRUE(st.has_value());
    // The one-letter id is bound as the raw bytes of the string, as a blob.
    st->bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()))
        .bind_text(2, game)
        .bind_opt_text(3, v);
    return st->run();
  };
  // Trace: g1/1.0 and g2/1.0 differ by game, and two NULL versions in g1 do not clash. Only e, a
  // second g1/win64/1.0, breaks the unique rule.
  EXPECT_TRUE(insert("a", "g1", "1.0"));
  EXPECT_TRUE(insert("b", "g2", "1.0"));
  EXPECT_TRUE(insert("c", "g1", std::nullopt));
  EXPECT_TRUE(insert("d", "g1", std::nullopt));
  auto dup = insert("e", "g1", "1.0");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(DbSchema, ReopenChangesNothing) {
  std::int64_t version = 0;
  std::vector<std::string> ddl;
  {
    auto c = open_ok();
    ASSERT_TRUE(c->exec("INSERT INTO tokens (name, token_hash) VALUES ('ana', x'01')"));
    // schema_version and the DDL text are captured after the first open has created everything;
    // the second open must leave both as they are.
    version = scalar(*c, "PRAGMA schema_version");
    ddl = texts(*c, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  }
  auto c = open_ok();
  // schema_version moves on any CREATE or ALTER, so an equal value means neither ran.
  EXPECT_EQ(scalar(*c, "PRAGMA schema_version"), version);
  EXPECT_EQ(texts(*c, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"), ddl);
  // The row inserted between the two opens survives the reopen.
  EXPECT_THAT(texts(*c, "SELECT name FROM tokens"), ElementsAre("ana"));
}

TEST_F(DbSchema, OldFileGainsIsAdminAndDescription) {
  {
    auto c = raw();
    // Builds the earlier layout by hand: tokens without is_admin, role, games and last_used_at,
    // and streams without description, with two token rows and one stream row in them.
    ASSERT_TRUE(c->exec(
        "CREATE TABLE tokens (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "token_hash BLOB NOT NULL UNIQUE, source TEXT NOT NULL DEFAULT 'admin', "
        "created_at INTEGER NOT NULL DEFAULT (unixepoch()), expires_at INTEGER, revoked_at INTEGER);"
        "CREATE TABLE streams (game TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL, "
        "build_id BLOB NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()), "
        "PRIMARY KEY (game, name, platform));"
        "INSERT INTO tokens (name, token_hash) VALUES ('ana', x'01'), ('bo', x'02');"
        "INSERT INTO streams (game, name, platform, build_id) VALUES ('g', 'main', 'win64', x'03');"));
  }
  auto c = open_ok();
  EXPECT_THAT(columns(*c, "tokens"), ::testing::IsSupersetOf({"is_admin", "role", "games", "last_used_at"}));
  EXPECT_EQ(columns(*c, "streams").back(), "description");
  // Rows that existed before the upgrade get is_admin 0, role 'push' and NULL games and
  // description.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM tokens WHERE is_admin = 0"), 2);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM tokens WHERE role = 'push' AND games IS NULL"), 2);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM streams WHERE description IS NULL"), 1);
  // The tables missing from the old file were created.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name IN "
                      "('builds', 'builds_by_version', 'stream_history', 'events', 'admin_sessions')"),
            5);
}

TEST_F(DbSchema, OldLayoutIsRefusedWithTheMessage) {
  // tokens_ok and builds_ok each hold the column that the old-layout check looks for, so each case
  // has exactly one or both of the tables in the old shape.
  const std::string tokens_ok =
      "CREATE TABLE tokens (id INTEGER PRIMARY KEY, name TEXT, token_hash BLOB, source TEXT);";
  const std::string builds_ok = "CREATE TABLE builds (id BLOB PRIMARY KEY, game TEXT, platform TEXT, version TEXT);";
  const struct {
    const char* what;
    std::string ddl;
  } cases[] = {
      {"builds without game",
       tokens_ok + "CREATE TABLE builds (id BLOB PRIMARY KEY, platform TEXT, version TEXT);"},
      {"tokens without source",
       builds_ok + "CREATE TABLE tokens (id INTEGER PRIMARY KEY, name TEXT, token_hash BLOB);"},
      {"both", "CREATE TABLE builds (id BLOB PRIMARY KEY, platform TEXT);"
               "CREATE TABLE tokens (id INTEGER PRIMARY KEY, name TEXT, token_hash BLOB);"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // raw() creates meta.sqlite, so each case first empties the root to start from a file with
    // only its own DDL.
    fs::remove_all(root_);
    fs::create_directory(root_);
    { ASSERT_TRUE(raw()->exec(tc.ddl)); }
    // Twice: the refusal converts nothing, so it repeats.
    for (int i = 0; i < 2; ++i) {
      auto c = db::open_sqlite(root_);
      ASSERT_FALSE(c.has_value());
      // The refusal uses SQLITE_ERROR as its code but replaces SQLite's message with a fixed
      // instruction to delete the file.
      EXPECT_EQ(c.error().code, SQLITE_ERROR);
      EXPECT_EQ(c.error().message,
                "meta.sqlite has an old dev schema; delete it and re-create tokens");
    }
  }
}

// builds has game, so the old-layout check does not apply. Creating builds_by_version then fails
// on the missing platform column, and that raw SQLite message is returned unchanged.
TEST_F(DbSchema, IndexErrorOnCurrentLayoutIsReported) {
  // game is there but platform is not: not the old dev layout, so SQLite's own error stands.
  { ASSERT_TRUE(raw()->exec("CREATE TABLE builds (id BLOB PRIMARY KEY, game TEXT, version TEXT)")); }
  auto c = db::open_sqlite(root_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, SQLITE_ERROR);
  EXPECT_EQ(c.error().message, "no such column: platform");
}

TEST_F(DbSchema, FileThatIsNotADatabaseFailsWithSqlitesError) {
  {
    std::ofstream f(root_ / "meta.sqlite", std::ios::binary);
    // Writes 64 copies of a 39-byte sentence, 2496 bytes in all, so the file is large enough for
    // SQLite to read a header and reject it.
    for (int i = 0; i < 64; ++i) f << "these bytes are not a database header. ";
  }
  auto c = db::open_sqlite(root_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, SQLITE_NOTADB);
  EXPECT_EQ(c.error().message, "file is not a database");
}

TEST_F(DbSchema, BadRootsFailWithoutCreatingAnything) {
  const struct {
    const char* what;
    fs::path root;
  } cases[] = {
      {"missing directory", root_ / "absent"},
      {"NUL byte", fs::path(root_.string() + std::string("/a\0b", 4))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = db::open_sqlite(tc.root);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, SQLITE_CANTOPEN) << c.error().message;
    // Neither case may leave a file or directory behind in root_.
    EXPECT_TRUE(fs::is_empty(root_));
  }
}

TEST_F(DbSchema, RelativeRootStartingWithFileIsAPlainPath) {
  // Without care this would be read as a URI whose query asks for read-only access.
  const std::string name = "file:store?mode=ro";
  fs::create_directory(root_ / name);
  const fs::path cwd = fs::current_path();
  // The name is relative, so the working directory is moved to root_. It is restored before the
  // ASSERT so that a failure cannot leave later tests in the wrong directory.
  fs::current_path(root_);
  auto c = db::open_sqlite(name);
  fs::current_path(cwd);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // A successful INSERT shows the database was not opened read-only.
  EXPECT_TRUE((*c)->exec("INSERT INTO events (who, action, detail) VALUES ('a', 'b', 'c')"));
  EXPECT_TRUE(fs::exists(root_ / name / "meta.sqlite"));
}

TEST_F(DbSchema, RefusesAFileFromANewerServer) {
  { ASSERT_TRUE(open_ok()->exec("INSERT INTO schema_migrations (version) VALUES (6)")); }
  auto c = db::open_sqlite(root_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message,
            "database schema version 6 is newer than this server understands (5); upgrade zelvo-server");
}

// ---- the SQLite layer ----

TEST_F(DbSchema, StatementsAreCachedAndCleanedForTheNextUser) {
  auto c = open_ok();
  const int before = live_statements(*c);
  {
    // The first user binds 7 and steps once, so the statement is destroyed with a row still
    // pending and a value bound.
    auto st = c->prepare("SELECT ?1");
    ASSERT_TRUE(st.has_value());
    st->bind_int64(1, 7);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int64(0), 7);
  }
  // Two more uses of the same SQL get the cached statement back reset and with its bindings
  // cleared. The unbound ?1 reads as NULL, and the single row is followed by done.
  for (int i = 0; i < 2; ++i) {
    // The previous user bound 7 and left a row pending; this one sees neither.
    auto st = c->prepare("SELECT ?1");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value());
    EXPECT_TRUE(st->is_null(0));
    EXPECT_FALSE(st->step().value());
  }
  // All three prepare() calls shared one statement, so exactly one extra statement stays live.
  EXPECT_EQ(live_statements(*c), before + 1);
}

TEST_F(DbSchema, NestedUseOfTheSameSqlGetsItsOwnStatement) {
  auto c = open_ok();
  ASSERT_TRUE(c->exec("INSERT INTO events (who, action, detail) VALUES ('a', 'x', '1'), ('b', 'x', '2')"));
  const int before = live_statements(*c);
  const std::string_view sql = "SELECT who FROM events ORDER BY seq";
  std::vector<std::string> pairs;
  {
    auto outer = c->prepare(sql);
    ASSERT_TRUE(outer.has_value());
    // Bounded, so a shared statement shows up as extra rows rather than a hang.
    for (int i = 0; i < 3 && outer->step().value(); ++i) {
      auto inner = c->prepare(sql);
      ASSERT_TRUE(inner.has_value());
      for (int j = 0; j < 3 && inner->step().value(); ++j)
        pairs.push_back(outer->column_text(0) + inner->column_text(0));
    }
  }
  // The full 2-by-2 cross product shows the inner prepare() got its own statement. Sharing one
  // would have reset or advanced the outer cursor.
  EXPECT_THAT(pairs, ElementsAre("aa", "ab", "ba", "bb"));
  // The nested copies were finalized; only the cached one remains.
  EXPECT_EQ(live_statements(*c), before + 1);
}

TEST_F(DbSchema, ValuesRoundTripThroughBindAndColumn) {
  auto c = open_ok();
  auto st = c->prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8");
  ASSERT_TRUE(st.has_value());
  const std::uint8_t bytes[] = {0, 1, 255};
  // The text is bound with its length, so the embedded NUL survives; bind_blob({}) binds a
  // zero-length blob, not NULL.
  st->bind_text(1, std::string_view("a\0b", 3))
      .bind_blob(2, bytes)
      .bind_blob(3, {})
      .bind_int64(4, INT64_MIN)
      .bind_bool(5, true)
      .bind_opt_text(6, std::nullopt)
      .bind_opt_int64(7, std::nullopt)
      .bind_opt_text(8, "");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_text(0), std::string("a\0b", 3));
  EXPECT_THAT(st->column_blob(1), ElementsAre(0, 1, 255));
  EXPECT_FALSE(st->is_null(2));  // an empty blob is not NULL
  EXPECT_TRUE(st->column_blob(2).empty());
  EXPECT_EQ(st->column_int64(3), INT64_MIN);
  EXPECT_TRUE(st->column_bool(4));
  EXPECT_EQ(st->column_opt_text(5), std::nullopt);
  EXPECT_EQ(st->column_opt_int64(6), std::nullopt);
  // An empty string is a present value, so column_opt_text returns "" rather than nullopt.
  EXPECT_EQ(st->column_opt_text(7), std::optional<std::string>(""));
  EXPECT_FALSE(st->step().value());
}

TEST_F(DbSchema, ErrorsCarryCodesAndSqliteText) {
  auto c = open_ok();

  auto st = c->prepare("SELECT ?1");
  ASSERT_TRUE(st.has_value());
  // The statement has one parameter, so binding index 2 fails. The failure is held and reported by
  // the next step(), and the later valid bind does not replace it.
  st->bind_int64(2, 1).bind_int64(1, 1);  // the first failure is the one reported
  auto bad_bind = st->step();
  ASSERT_FALSE(bad_bind);
  EXPECT_EQ(bad_bind.error().code, SQLITE_RANGE);
  EXPECT_EQ(bad_bind.error().message, "column index out of range");

  auto bad_sql = c->prepare("SELEKT 1");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad_sql.error().message, "near \"SELEKT\": syntax error");

  // A batch stops at its first failing statement.
  auto batch = c->exec("CREATE TABLE t1 (x); INSERT INTO nope VALUES (1); CREATE TABLE t2 (x)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "no such table: nope");
  // t1 was created before the failing INSERT and t2 was never reached, so exactly one of the two
  // exists.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name IN ('t1', 't2')"), 1);

  ASSERT_TRUE(c->exec("INSERT INTO tokens (name, token_hash) VALUES ('a', x'01')"));
  auto dup = c->exec("INSERT INTO tokens (name, token_hash) VALUES ('b', x'01')");
  ASSERT_FALSE(dup);
  // db::Error compares code, message, extended code and the Fault classification; a UNIQUE
  // violation maps to Fault::unique.
  EXPECT_EQ(dup.error(), (db::Error{SQLITE_CONSTRAINT, "UNIQUE constraint failed: tokens.token_hash",
                                    SQLITE_CONSTRAINT_UNIQUE, db::Fault::unique}));
}

}  // namespace
