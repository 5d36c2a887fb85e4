#include "meta_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace e2e {

namespace {

std::unique_ptr<sqlite3, decltype(&sqlite3_close)> open_meta(const std::filesystem::path& root) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open((root / "meta.sqlite").c_str(), &db);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, 5000);
  return owned;
}

}  // namespace

void sql_exec(const std::filesystem::path& root, const std::string& statements) {
  auto db = open_meta(root);
  char* err = nullptr;
  if (sqlite3_exec(db.get(), statements.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& root, const std::string& query) {
  auto db = open_meta(root);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), query.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      row.emplace_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL"
                                                                   : std::string(reinterpret_cast<const char*>(text)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

std::vector<std::string> sql_lines(const std::filesystem::path& root, const std::string& statements) {
  std::vector<std::string> rows;
  auto db = open_meta(root);
  char* err = nullptr;
  auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  int rc = sqlite3_exec(db.get(), statements.c_str(), collect, &rows, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  return rows;
}

}  // namespace e2e
