#pragma once
// Opening the SQLite metadata file in the store directory, creating or upgrading its tables.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "server/db/sqlite.hpp"

namespace db {

// The refusal text for a file from before the current table layout.
inline constexpr std::string_view old_schema_message =
    "meta.sqlite has an old dev schema; delete it and re-create tokens";

// The newest schema version this binary writes and reads, on either engine.
inline constexpr std::int64_t kSchemaVersion = 1;

// The refusal of a database written by a newer server.
Error newer_schema(std::int64_t found);

// Opens (creating if missing) root/"meta.sqlite" in WAL mode, creates missing tables, refuses
// an old table layout or a newer schema version, and adds the columns later versions
// introduced. Creates no directory.
Result<std::unique_ptr<SqliteConnection>> open_sqlite(const std::filesystem::path& root);

}  // namespace db
