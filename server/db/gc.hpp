#pragma once
// The database half of the sweep: which builds are live, deleting the others and the history
// rows left pointing at nothing. Each call runs on the caller's Connection under the caller's
// serialisation (see sqlite.hpp); the sweep holds it across all of them so the live set
// cannot change between marking and deleting.

#include <cstdint>
#include <unordered_set>

#include "core/chunk_hash.hpp"
#include "server/db/connection.hpp"

namespace db {

using IdSet = std::unordered_set<core::ChunkHash>;

// Steps st to the end and adds the 16-byte id in the first column of every row to out; an id
// of another length (or NULL) fails the call.
Result<void> ids(Statement& st, IdSet& out);

// Returns the ids of every build a stream points at, that is among the newest keep_history
// moves of a stream, that is pinned, or that was registered less than max_age_secs ago.
Result<IdSet> live_build_ids(Connection& c, std::uint32_t keep_history, std::int64_t max_age_secs);

// Counts the builds whose id is not in live and, unless dry_run, deletes them (one statement
// each) and then the history rows of builds that no longer exist. Returns the count.
Result<std::uint64_t> delete_dead_builds(Connection& c, const IdSet& live, bool dry_run);

// Deletes the history rows whose build does not exist; returns how many it deleted.
Result<std::uint64_t> purge_orphan_history(Connection& c);

}  // namespace db
