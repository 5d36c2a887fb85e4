#pragma once
// Opening the metadata database. The returned Connection follows the contract of sqlite.hpp:
// one thread at a time, callers serialise.

#include <filesystem>
#include <string_view>

#include "server/db/sqlite.hpp"

namespace db {

// The refusal text for a file from before the current table layout.
inline constexpr std::string_view old_schema_message =
    "meta.sqlite has an old dev schema; delete it and re-create tokens";

// Opens (creating if missing) root/"meta.sqlite" in WAL mode, creates missing tables, refuses
// an old table layout and adds the columns later versions introduced. Creates no directory.
Result<Connection> open(const std::filesystem::path& root);

}  // namespace db
