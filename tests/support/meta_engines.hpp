#pragma once
// The metadata database of one test on either engine, for suites that run once per engine:
//
//   class DbThings : public zelvo::test::MetaTest {};
//   TEST_P(DbThings, DoesX) { ... db::something(c(), ...) ... }
//   INSTANTIATE_TEST_SUITE_P(, DbThings, zelvo::test::all_engines(), zelvo::test::engine_name);
//
// gives DbThings.DoesX/sqlite and DbThings.DoesX/postgres. Not thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/db/connection.hpp"
#include "server/db/open.hpp"
#include "tests/support/pg_database.hpp"

namespace zelvo::test {

enum class Engine { sqlite, postgres };

inline constexpr std::array kEngines = {Engine::sqlite, Engine::postgres};

inline auto all_engines() { return ::testing::ValuesIn(kEngines); }

// "sqlite" or "postgres": the suffix of each test's name.
std::string engine_name(const ::testing::TestParamInfo<Engine>& info);
// How gtest prints the parameter of a failed test.
void PrintTo(Engine engine, std::ostream* out);

// A temporary store directory (SQLite's meta.sqlite lives there) and, on PostgreSQL, a fresh
// database on the run's cluster. Throws std::runtime_error when either cannot be made.
class MetaStore {
 public:
  explicit MetaStore(Engine engine);
  // Drops the database and removes the directory.
  ~MetaStore();
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  const std::filesystem::path& root() const noexcept { return where_.root; }
  const db::Location& location() const noexcept { return where_; }

  // A new connection, the schema created or brought up to date.
  db::Result<std::unique_ptr<db::Connection>> open() const { return db::open(where_); }

 private:
  std::optional<TestDatabase> pg_;
  db::Location where_;
};

// A test with its own metadata database on engine().
class MetaTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The suite's parameter; OnSqlite overrides it.
  virtual Engine engine() const { return GetParam(); }
  bool on_postgres() const { return engine() == Engine::postgres; }

  const std::filesystem::path& root() const { return store_->root(); }
  const db::Location& location() const { return store_->location(); }

  // The test's connection, opened at first use (so a test can lay out files before);
  // throws std::runtime_error when it cannot be opened.
  db::Connection& c();
  // Another connection to the same database, as another process would hold.
  std::unique_ptr<db::Connection> another();
  // Starts the test again on an empty database: TearDown(), then SetUp().
  void renew();

  // Runs a batch of statements without parameters, failing the test on an error.
  void exec(std::string_view sql);
  // The first column of the query's first row (-1 when there is none).
  std::int64_t scalar(std::string_view sql);

 private:
  std::optional<MetaStore> store_;
  std::unique_ptr<db::Connection> conn_;
};

// A suite's fixture on SQLite alone, for what only SQLite has (its file, its handle, old
// layouts): `using DbThingsSqlite = OnSqlite<DbThings>;` and TEST_F(DbThingsSqlite, ...).
template <class Fixture>
class OnSqlite : public Fixture {
 protected:
  Engine engine() const override { return Engine::sqlite; }
};

}  // namespace zelvo::test
