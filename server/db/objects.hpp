#pragma once
// The presence index of an object store: one row per chunk object (`chunks`) and per manifest
// (`manifest_objects`), so "is it stored?" is a query here, never a request to the store.
//
// A row's state: 0 pending (being written), 1 stored (the object exists and verifies),
// 2 doomed (to be deleted; the object may be gone already). touched_at is its lease: a sweep
// dooms only rows untouched for longer than its grace, and every use of a stored object
// (/have, an upload of it, a manifest naming it) refreshes an old lease. All times are the
// database's. PostgreSQL only: the local store keeps no index.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/chunk_hash.hpp"
#include "server/db/connection.hpp"
#include "server/db/store_count.hpp"

namespace db {

enum class ObjectKind { chunk, manifest };

inline constexpr std::int64_t kStatePending = 0;
inline constexpr std::int64_t kStateStored = 1;
inline constexpr std::int64_t kStateDoomed = 2;

struct ObjectRow {
  core::ChunkHash hash;
  std::int64_t size = 0;
};

// Before an object is written: true when it is stored already (its lease refreshed; write
// nothing). Otherwise its row is pending now, a doomed one revived (waiting for a reap that
// holds it), and the caller writes the object, then calls mark_stored.
Result<bool> claim_object(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t size);

// After the object was written: pending becomes stored. True when this call did it; false
// when the row was doomed or reaped meanwhile, and the write must be claimed again.
Result<bool> mark_stored(Connection& c, ObjectKind kind, const core::ChunkHash& hash);

// Sets stored[i] for each hashes[i] that is stored; leases older than touch_age seconds are
// refreshed on the way. One statement per 100,000 hashes.
Result<void> stored_objects(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes,
                            std::int64_t touch_age, std::vector<bool>& stored);

// Calls visit with every pending or stored row whose lease is older than grace seconds, in
// hash order (the order of core::sort_key).
Result<void> expired_objects(Connection& c, ObjectKind kind, std::int64_t grace,
                             const std::function<void(const ObjectRow&)>& visit);

// Dooms those of hashes whose lease is still older than grace seconds, checked again under
// each row's lock; returns the rows doomed.
Result<std::vector<ObjectRow>> doom_objects(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes,
                                            std::int64_t grace);

// Inside a transaction: up to limit doomed rows no other transaction holds, locked until it
// ends, so an upload reviving one waits for the delete.
Result<std::vector<ObjectRow>> lock_doomed(Connection& c, ObjectKind kind, std::int64_t limit);

// Removes the rows of hashes that are still doomed: their objects are deleted.
Result<void> forget_doomed(Connection& c, ObjectKind kind, std::span<const core::ChunkHash> hashes);

// The stored chunk objects and their bytes: the store's figures.
Result<StoreCount> stored_totals(Connection& c, ObjectKind kind);

// Records an object found in the store without a row as pending, its lease from touched_at
// (nothing when a row exists): it is then checked and marked stored like an upload, and until
// then a sweep may take it like any unreferenced object. True when a row was added.
Result<bool> adopt_object(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t size,
                          std::int64_t touched_at);

// Dooms the stored row of an object found missing from the store, unless the row was touched
// at or after `before` (it may have been stored since the store was listed); true when doomed.
Result<bool> flag_missing(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t before);

// Sets the lease of a stored row (an object copied in keeps its file's age).
Result<void> set_touched(Connection& c, ObjectKind kind, const core::ChunkHash& hash, std::int64_t at);

// Calls visit with every stored row touched before `before`, in hash order.
Result<void> stored_rows(Connection& c, ObjectKind kind, std::int64_t before,
                         const std::function<void(const ObjectRow&)>& visit);

// One row of the index, whatever its state.
struct IndexRow {
  core::ChunkHash hash;
  std::int64_t size = 0;
  std::int64_t state = 0;
  std::int64_t touched_at = 0;
};

// Calls visit with every row, in hash order.
Result<void> index_rows(Connection& c, ObjectKind kind, const std::function<void(const IndexRow&)>& visit);

// The database's clock, in seconds since the Unix epoch.
Result<std::int64_t> database_now(Connection& c);

}  // namespace db
