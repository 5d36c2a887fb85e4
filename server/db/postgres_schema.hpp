#pragma once
// The metadata schema on PostgreSQL: numbered migrations recorded in schema_migrations.

#include <cstdint>

#include "server/db/connection.hpp"

namespace db {

// The newest PostgreSQL schema version this binary knows.
std::int64_t pg_schema_version() noexcept;

// Applies, in one transaction under an advisory lock, the migrations the database has not
// seen yet; instances starting together apply each one once. Refuses a database whose schema
// is newer than this binary's. Safe to call on every connect.
Result<void> migrate_postgres(Connection& c);

}  // namespace db
