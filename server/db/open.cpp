/*
 * Opens one metadata connection on PostgreSQL when the Location carries a URL, or on SQLite in the
 * store root otherwise. It also names that location for operators, with the URL's password masked.
 */
#include "server/db/open.hpp"

#include "server/db/postgres.hpp"
#include "server/db/schema.hpp"

namespace db {

Error newer_schema(std::int64_t found) {
  return usage_error("database schema version " + std::to_string(found) +
                     " is newer than this server understands (" + std::to_string(kSchemaVersion) +
                     "); upgrade zelvo-server");
}

Result<std::unique_ptr<Connection>> open(const Location& where) {
  if (where.url) return open_postgres(*where.url, where.durable);
  auto c = open_sqlite(where.root, where.durable);
  if (!c) return std::unexpected(std::move(c.error()));
  // The SQLite result is turned into the common Connection pointer that both engines return.
  return std::unique_ptr<Connection>(std::move(*c));
}

std::string describe(const Location& where) {
  if (where.url) return mask_password(*where.url);
  return (where.root / "meta.sqlite").string();
}

}  // namespace db
