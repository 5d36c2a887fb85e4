#include "server/db/open.hpp"

#include "server/db/schema.hpp"

namespace db {

Result<std::unique_ptr<Connection>> open(const Location& where) {
  if (where.url) return std::unexpected(usage_error("postgresql is not available in this build"));
  auto c = open_sqlite(where.root);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::unique_ptr<Connection>(std::move(*c));
}

std::string describe(const Location& where) {
  return (where.root / "meta.sqlite").string();
}

}  // namespace db
