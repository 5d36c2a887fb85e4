/*
 * Keeps one row (id 1) of chunk and byte totals. store_count reads it, add_to_store_count adds to
 * it as chunks are stored, and correct_store_count replaces it after a walk while keeping what was
 * added during that walk.
 */
#include "server/db/store_count.hpp"

namespace db {

Result<std::optional<StoreCount>> store_count(Connection& c) {
  auto st = c.prepare("SELECT chunks, bytes FROM store_count WHERE id = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row with id 1 yet means the store was never walked, which is not the same as a zero count.
  if (!*row) return std::optional<StoreCount>();
  return StoreCount{st->column_int64(0), st->column_int64(1)};
}

Result<void> add_to_store_count(Connection& c, StoreCount stored) {
  auto st = c.prepare("UPDATE store_count SET chunks = chunks + ?1, bytes = bytes + ?2 WHERE id = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  // Before the first walk the UPDATE matches no row, so these additions are dropped without an
  // error.
  return st->bind_int64(1, stored.chunks).bind_int64(2, stored.bytes).run();
}

Result<void> correct_store_count(Connection& c, StoreCount walked, std::optional<StoreCount> before) {
  // One statement, so additions committed meanwhile by other servers are neither lost nor
  // counted twice.
  auto st = c.prepare(
      "INSERT INTO store_count (id, chunks, bytes) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET "
      "chunks = ?1 + CASE WHEN CAST(?3 AS BIGINT) IS NULL THEN 0 ELSE store_count.chunks - ?3 END, "
      "bytes = ?2 + CASE WHEN CAST(?4 AS BIGINT) IS NULL THEN 0 ELSE store_count.bytes - ?4 END");
  if (!st) return std::unexpected(std::move(st.error()));
  // Example: before is 10 chunks, walked is 12, and the row now holds 15 after 5 were added
  // mid-walk, giving 12 + (15 - 10) = 17.
  st->bind_int64(1, walked.chunks).bind_int64(2, walked.bytes);
  if (before) {
    st->bind_int64(3, before->chunks).bind_int64(4, before->bytes);
  } else {
    st->bind_null(3).bind_null(4);
  }
  return st->run();
}

}  // namespace db
