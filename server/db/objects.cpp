/*
 * Runs the presence-index statements on the PostgreSQL table that ObjectKind chooses. A list of
 * hashes goes to the database as one blob of 16-byte hashes placed end to end, and hashes_of turns
 * it back into rows, so a whole batch is a single parameter. A row's state goes from 0 to 1
 * through claim_object then mark_stored, and from 0 or 1 to 2 through doom_objects or
 * flag_missing. lock_doomed holds doomed rows while their objects are deleted, and forget_doomed
 * then removes the rows. Leases are compared against unixepoch() inside each statement.
 */
#include "server/db/objects.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace db {

namespace {

// Hashes per statement: one blob parameter of 1.6 MB at most.
constexpr std::size_t kBatch = 100'000;

std::string table(ObjectKind kind) { return kind == ObjectKind::chunk ? "chunks" : "manifest_objects"; }

// The hashes of a blob parameter (16 bytes each, concatenated) as rows of a column `hash`.
std::string hashes_of(int param) {
  // The ::bytea cast gives the parameter its type, and substring FROM i * 16 + 1 FOR 16 takes the
  // i-th hash. A 48-byte blob gives i = 0, 1, 2 (length / 16 - 1 = 2), so hashes start at bytes 1,
  // 17 and 33. An empty blob gives generate_series(0, -1), which is no rows.
  const std::string p = "?" + std::to_string(param) + "::bytea";
  return "(SELECT substring(" + p + " FROM i * 16 + 1 FOR 16) AS hash FROM generate_series(0, length(" + p +
         ") / 16 - 1) AS i)";
}

std::span<const std::uint8_t> blob_of(std::span<const core::ChunkHash> hashes) {
  // The span is valid only because a ChunkHash is exactly its 16 bytes, one after another in the
  // array.
  static_assert(sizeof(core::ChunkHash) == 16);
  return {reinterpret_cast<const std::uint8_t*>(hashes.data()), hashes.size() * 16};
}

core::ChunkHash hash_at(const Statement& st, int col) {
  core::ChunkHash h;
  const auto b = st.column_blob(col);
  // A blob longer than 16 bytes is cut to 16; a shorter one fills only its own length.
  std::memcpy(h.bytes.data(), b.data(), std::min<std::size_t>(b.size(), 16));
  return h;
}

Result<std::vector<ObjectRow>> rows(Statement& st) {
  std::vector<ObjectRow> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back({hash_at(st, 0), st.column_int64(1)});
  }
}

Result<void> visit_rows(Statement& st, const std::function<void(const ObjectRow&)>& visit) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    visit({hash_at(st, 0), st.column_int64(1)});
  }
}

}  // namespace

Result<bool> claim_object(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t size) {
  const std::string t = table(kind);
  // A new row starts pending. On conflict the lease is refreshed: a stored row stays stored, while
  // a pending or doomed one becomes pending, which is what revives a doomed row.
  auto st = c.prepare("INSERT INTO " + t + " (hash, size, state) VALUES (?1, ?2, 0) ON CONFLICT (hash) DO UPDATE " +
                      "SET touched_at = unixepoch(), state = CASE WHEN " + t + ".state = 1 THEN 1 ELSE 0 END " +
                      "RETURNING state");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, hash.bytes).bind_int64(2, size);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Only a row that was already stored returns 1. A new or revived row returns 0, and the caller
  // must write the object.
  return *row && st->column_int64(0) == kStateStored;
}

Result<bool> mark_stored(Connection& c, ObjectKind kind, const core::ChunkHash& hash) {
  auto st = c.prepare("UPDATE " + table(kind) + " SET state = 1, touched_at = unixepoch() WHERE hash = ?1 AND state = 0");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->bind_blob(1, hash.bytes).run(); !done) return std::unexpected(std::move(done.error()));
  // Exactly one change means this call moved the row from pending. A row doomed or deleted in the
  // meantime matches nothing, so the result is false.
  return c.changes() == 1;
}

Result<void> stored_objects(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes,
                            std::int64_t touch_age, std::vector<bool>& stored) {
  const std::string t = table(kind);
  // Old leases are refreshed and returned by the update; the rest are read from the snapshot
  // the statement began with, where an updated row still has its old time: nothing twice.
  auto st = c.prepare("WITH asked AS " + hashes_of(1) + ", touched AS (UPDATE " + t +
                      " SET touched_at = unixepoch() FROM asked WHERE " + t + ".hash = asked.hash AND " + t +
                      ".state = 1 AND " + t + ".touched_at < unixepoch() - ?2 RETURNING " + t +
                      ".hash) SELECT hash FROM touched UNION ALL SELECT o.hash FROM " + t +
                      " o JOIN asked a ON o.hash = a.hash WHERE o.state = 1 AND o.touched_at >= unixepoch() - ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  // Every position starts unstored and is set only when its hash comes back.
  stored.assign(hashes.size(), false);
  // Rows come back in no set order, and a hash asked twice in one batch comes back twice. The set
  // maps each result to every position that asked for it.
  std::unordered_set<core::ChunkHash> found;
  for (std::size_t start = 0; start < hashes.size(); start += kBatch) {
    // With 250,000 hashes the batches start at 0, 100,000 and 200,000, holding 100,000, 100,000
    // and 50,000 hashes.
    const auto batch = hashes.subspan(start, std::min(kBatch, hashes.size() - start));
    found.clear();
    // The one prepared statement is bound again for each batch.
    st->bind_blob(1, blob_of(batch)).bind_int64(2, touch_age);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      found.insert(hash_at(*st, 0));
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (found.contains(batch[i])) stored[start + i] = true;
  }
  return {};
}

Result<void> expired_objects(Connection& c, ObjectKind kind, std::int64_t grace,
                             const std::function<void(const ObjectRow&)>& visit) {
  // Doomed rows are left out. With a grace of 86400, only rows untouched for more than a day are
  // visited.
  auto st = c.prepare("SELECT hash, size FROM " + table(kind) +
                      " WHERE state IN (0, 1) AND touched_at < unixepoch() - ?1 ORDER BY hash");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, grace);
  return visit_rows(*st, visit);
}

Result<std::vector<ObjectRow>> doom_objects(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes,
                                            std::int64_t grace) {
  // The state and lease are checked again in the UPDATE itself. A row touched or stored since
  // expired_objects listed it is skipped, and only the rows really changed are returned.
  auto st = c.prepare("UPDATE " + table(kind) + " SET state = 2 WHERE hash IN " + hashes_of(1) +
                      " AND state IN (0, 1) AND touched_at < unixepoch() - ?2 RETURNING hash, size");
  if (!st) return std::unexpected(std::move(st.error()));
  // Unlike stored_objects, the whole span goes as one blob, with no batching.
  st->bind_blob(1, blob_of(hashes)).bind_int64(2, grace);
  return rows(*st);
}

Result<std::vector<ObjectRow>> lock_doomed(Connection& c, ObjectKind kind, std::int64_t limit) {
  auto st = c.prepare("SELECT hash, size FROM " + table(kind) +
                      " WHERE state = 2 ORDER BY hash LIMIT ?1 FOR UPDATE SKIP LOCKED");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, limit);
  return rows(*st);
}

Result<void> forget_doomed(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes) {
  // The state = 2 condition keeps a row that claim_object revived to pending after it was locked.
  auto st = c.prepare("DELETE FROM " + table(kind) + " WHERE hash IN " + hashes_of(1) + " AND state = 2");
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t start = 0; start < hashes.size(); start += kBatch) {
    const auto batch = hashes.subspan(start, std::min(kBatch, hashes.size() - start));
    if (auto done = st->bind_blob(1, blob_of(batch)).run(); !done) return done;
  }
  return {};
}

Result<StoreCount> stored_totals(Connection& c, ObjectKind kind) {
  // coalesce turns the sum over no rows into 0 bytes instead of NULL.
  auto st = c.prepare("SELECT count(*), coalesce(sum(size), 0) FROM " + table(kind) + " WHERE state = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return StoreCount{st->column_int64(0), st->column_int64(1)};
}

Result<bool> adopt_object(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t size,
                          std::int64_t touched_at) {
  auto st = c.prepare("INSERT INTO " + table(kind) +
                      " (hash, size, state, touched_at) VALUES (?1, ?2, 0, ?3) ON CONFLICT (hash) DO NOTHING");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->bind_blob(1, hash.bytes).bind_int64(2, size).bind_int64(3, touched_at).run(); !done)
    return std::unexpected(std::move(done.error()));
  return c.changes() == 1;
}

Result<bool> flag_missing(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t before) {
  // The comparison is strict: a row touched exactly at `before` is not doomed.
  auto st = c.prepare("UPDATE " + table(kind) + " SET state = 2 WHERE hash = ?1 AND state = 1 AND touched_at < ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->bind_blob(1, hash.bytes).bind_int64(2, before).run(); !done)
    return std::unexpected(std::move(done.error()));
  return c.changes() == 1;
}

Result<void> set_touched(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t at) {
  // Rows that are not stored are left unchanged.
  auto st = c.prepare("UPDATE " + table(kind) + " SET touched_at = ?2 WHERE hash = ?1 AND state = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->bind_blob(1, hash.bytes).bind_int64(2, at).run();
}

Result<void> stored_rows(Connection& c, ObjectKind kind, std::int64_t before,
                         const std::function<void(const ObjectRow&)>& visit) {
  auto st = c.prepare("SELECT hash, size FROM " + table(kind) + " WHERE state = 1 AND touched_at < ?1 ORDER BY hash");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, before);
  return visit_rows(*st, visit);
}

Result<void> index_rows(Connection& c, ObjectKind kind, const std::function<void(const IndexRow&)>& visit) {
  auto st = c.prepare("SELECT hash, size, state, touched_at FROM " + table(kind) + " ORDER BY hash");
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    // Values are passed in IndexRow's field order: hash, size, state, touched_at.
    visit({hash_at(*st, 0), st->column_int64(1), st->column_int64(2), st->column_int64(3)});
  }
}

Result<std::int64_t> database_now(Connection& c) {
  // This is the same clock the other statements compare leases against, so times the caller
  // computes from it line up with theirs.
  auto st = c.prepare("SELECT unixepoch()");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return st->column_int64(0);
}

}  // namespace db
