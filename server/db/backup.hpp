#pragma once
// A consistent copy of meta.sqlite while the server writes to it, through SQLite's online
// backup: the copy is the database as of one moment, never half of a transaction.

#include <filesystem>

#include "server/db/connection.hpp"
#include "server/db/sqlite.hpp"

namespace db {

// Copies the database of from into the file to, replacing it only once the copy is whole,
// checked (quick_check) and on the disk. Waits out writers that hold the database meanwhile.
Result<void> backup_sqlite(SqliteConnection& from, const std::filesystem::path& to);

}  // namespace db
