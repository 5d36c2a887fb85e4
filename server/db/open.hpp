#pragma once
// Where the metadata lives, and opening a connection to it on whichever engine that names.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/db/connection.hpp"

namespace db {

// The newest schema version this binary writes and reads, on either engine.
inline constexpr std::int64_t kSchemaVersion = 5;

// The refusal of a database written by a newer server.
Error newer_schema(std::int64_t found);

struct Location {
  std::filesystem::path root;      // the store directory: SQLite's meta.sqlite lives here
  std::optional<std::string> url;  // postgresql://...: the metadata lives there instead
  // Every commit waits for stable storage (SQLite synchronous=FULL, PostgreSQL
  // synchronous_commit=on); otherwise a power cut may lose the last few.
  bool durable = true;

  // True when several servers may share this database (a network engine); a meta.sqlite
  // belongs to the one machine whose store holds it.
  bool shared() const { return url.has_value(); }
};

// Opens one connection, creating or upgrading the schema.
Result<std::unique_ptr<Connection>> open(const Location& where);

// The location as an operator may see it: never with a password.
std::string describe(const Location& where);

}  // namespace db
