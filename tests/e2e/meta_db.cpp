/*
 * Gives the end-to-end tests direct SQL access to a store's metadata, choosing with on_postgres()
 * between the PostgreSQL database that database_url(root) names and the file meta.sqlite under
 * root. Both paths return every value as text, with NULL spelled "NULL" and PostgreSQL booleans
 * turned into SQLite's 1 and 0, so a test compares the same expected rows on either backend.
 * for_postgres rewrites SQLite blob literals before each PostgreSQL run. Each call opens its own
 * connection and closes it on return, so calls share no state.
 */
#include "meta_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <libpq-fe.h>

#include <memory>
#include <regex>
#include <stdexcept>

#include "engine.hpp"

namespace e2e {

namespace {

// ---- PostgreSQL runs: the same statements on the store's database ----

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Wrapped before the status check so that PQfinish still releases the handle when the throw
// leaves.
PgConn open_pg(const std::string& url) {
  PgConn c(PQconnectdb(url.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  return c;
}

// The tests write byte strings as SQLite's x'..' literals; PostgreSQL reads x'..' as a bit
// string, so they become bytea literals here.
std::string for_postgres(const std::string& sql) {
  // Compiled once per process. The capture keeps only the hex digits, so x'0aff' becomes
  // '\x0aff'::bytea.
  static const std::regex blob("x'([0-9A-Fa-f]*)'");
  return std::regex_replace(sql, blob, "'\\x$1'::bytea");
}

}  // namespace

std::vector<std::vector<std::string>> pg_rows(const std::string& url, const std::string& sql) {
  auto c = open_pg(url);
  // PQexec takes a string of several ';'-separated statements and returns the result of the last
  // one only.
  PgResult r(PQexec(c.get(), for_postgres(sql).c_str()), PQclear);
  const auto status = PQresultStatus(r.get());
  // COMMAND_OK admits statements that yield no rows, such as UPDATE, so sql_exec can run through
  // here and get an empty result.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::string> row;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // Booleans read as SQLite shows them.
      const bool boolean = PQftype(r.get(), j) == 16;
      // PQgetvalue gives an empty string for NULL, so the null flag is checked first to keep NULL
      // apart from ''.
      const std::string value = PQgetisnull(r.get(), i, j) ? "NULL" : PQgetvalue(r.get(), i, j);
      // Columns of type 16 are treated as boolean. PostgreSQL prints those as t and f, which
      // become 1 and 0 so expected rows match SQLite. A NULL boolean stays "NULL".
      row.push_back(boolean && value != "NULL" ? (value == "t" ? "1" : "0") : value);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// ---- SQLite runs ----

std::unique_ptr<sqlite3, decltype(&sqlite3_close)> open_meta(const std::filesystem::path& root) {
  sqlite3* db = nullptr;
  // sqlite3_open can return a handle even when it fails, so the handle is wrapped before the
  // check, closed on the throw, and the error message is read from it.
  int rc = sqlite3_open((root / "meta.sqlite").c_str(), &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  // Waits up to 5000 ms on locks held by the running server instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  return owned;
}

}  // namespace

void sql_exec(const std::filesystem::path& root, const std::string& statements) {
  if (on_postgres()) {
    (void)pg_rows(*database_url(root), statements);
    return;
  }
  auto db = open_meta(root);
  char* err = nullptr;
  // sqlite3_exec runs the ';'-separated statements in order and stops at the first failure,
  // leaving earlier ones applied. The message it allocates is freed with sqlite3_free.
  if (sqlite3_exec(db.get(), statements.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& root, const std::string& query) {
  if (on_postgres()) return pg_rows(*database_url(root), query);
  auto db = open_meta(root);
  sqlite3_stmt* st = nullptr;
  // Only the first statement of the query is prepared, and the tail pointer is ignored. A length
  // of -1 reads up to the terminating NUL.
  if (sqlite3_prepare_v2(db.get(), query.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  std::vector<std::vector<std::string>> rows;
  // Rows are collected until the first result other than SQLITE_ROW, normally SQLITE_DONE.
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      // A NULL column gives a null text pointer, so it is written as "NULL" instead of being made
      // into a string.
      row.emplace_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL"
                                                                   : std::string(reinterpret_cast<const char*>(text)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

// Unlike sql_exec and sql_rows, this function never throws. Failures are recorded with ADD_FAILURE
// or EXPECT_EQ and the rows gathered so far are returned, so the test goes on.
std::vector<std::string> sql_lines(const std::filesystem::path& root, const std::string& statements) {
  std::vector<std::string> rows;
  if (on_postgres()) {
    try {
      for (const auto& row : pg_rows(*database_url(root), statements)) {
        std::string line;
        // Columns are joined with '|', so {"3","NULL"} becomes "3|NULL", the same shape the SQLite
        // callback below builds.
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
        rows.push_back(line);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    return rows;
  }
  auto db = open_meta(root);
  char* err = nullptr;
  // sqlite3_exec calls this once for each row of every statement. The void* is the rows vector
  // passed as its fourth argument, and returning 0 lets execution go on. Rows from all statements
  // therefore accumulate, whereas the PostgreSQL branch yields only the last statement's rows.
  auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  int rc = sqlite3_exec(db.get(), statements.c_str(), collect, &rows, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // sqlite3_free accepts a null pointer, so err is freed whether or not a message was set.
  sqlite3_free(err);
  return rows;
}

}  // namespace e2e
