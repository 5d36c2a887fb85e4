#pragma once
// Direct access to a store's metadata for tests (meta.sqlite, or its PostgreSQL database):
// moving times back, reading rows.

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// Runs statements on ROOT/meta.sqlite; throws with SQLite's message on failure.
void sql_exec(const std::filesystem::path& root, const std::string& statements);
// Returns every row of the query, each column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> sql_rows(const std::filesystem::path& root, const std::string& query);

// Runs statements (several, separated by ';') on the PostgreSQL database at url and returns
// the last one's rows, like sql_rows; x'..' literals are read as byte strings. Throws with the
// server's message on failure.
std::vector<std::vector<std::string>> pg_rows(const std::string& url, const std::string& sql);

// Runs statements and returns the rows they yield, columns joined by '|' ("NULL" for NULL);
// a failure is reported to the running test.
std::vector<std::string> sql_lines(const std::filesystem::path& root, const std::string& statements);

}  // namespace e2e
