#pragma once
// Opening the SQLite metadata file in the store directory, creating or upgrading its tables.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "server/db/open.hpp"
#include "server/db/sqlite.hpp"

namespace db {

// The refusal text for a file from before the current table layout.
inline constexpr std::string_view old_schema_message =
    "meta.sqlite has an old dev schema; delete it and re-create tokens";

// Opens (creating if missing) root/"meta.sqlite" in WAL mode, creates missing tables, refuses
// an old table layout or a newer schema version, and adds the columns later versions
// introduced. Creates no directory.
// With durable, every commit waits for the disk (synchronous=FULL; else NORMAL).
Result<std::unique_ptr<SqliteConnection>> open_sqlite(const std::filesystem::path& root, bool durable = true);
// Opens root/"meta.sqlite" as it is: no schema work, no busy timeout, no pragmas.
Result<std::unique_ptr<SqliteConnection>> open_sqlite_file(const std::filesystem::path& root);

}  // namespace db
