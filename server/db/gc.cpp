/*
 * Decides which builds a garbage-collection sweep keeps and deletes the rest from the metadata.
 * live_build_ids merges four queries into one IdSet, and delete_dead_builds takes that set as
 * input, so it is built first. Deletion reads every build id before removing the dead ones one by
 * one, then drops stream_history rows left without their build. The ids helper drains a statement
 * whose column 0 is a 16-byte id.
 */
#include "server/db/gc.hpp"

#include <vector>

#include "server/db/builds.hpp"

namespace db {

// Adds each row's id to out, which may already hold ids from earlier queries. The first unreadable
// id stops with an error, keeping the ids already added.
Result<void> ids(Statement& st, IdSet& out) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto id = column_id(st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(*id);
  }
}

// A build stays live if any query names it: a stream's current target, one of each stream's newest
// keep_history moves, a pinned build, or one created less than max_age_secs ago. For example,
// keep_history 2 keeps the rows numbered 1 and 2 for each game, name and platform.
Result<IdSet> live_build_ids(Connection& c, std::uint32_t keep_history, std::int64_t max_age_secs) {
  IdSet live;
  auto collect = [&](std::string_view sql, auto bind) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    bind(*st);
    return ids(*st, live);
  };
  auto nothing = [](Statement&) {};
  if (auto r = collect("SELECT build_id FROM streams", nothing); !r)
    return std::unexpected(std::move(r.error()));
  // Row 1 is each stream's newest move; keep_history 0 matches no row.
  if (auto r = collect(
          "SELECT build_id FROM (SELECT build_id, ROW_NUMBER() OVER "
          "(PARTITION BY game, name, platform ORDER BY seq DESC) AS n FROM stream_history) AS h "
          "WHERE n <= ?1",
          [&](Statement& st) { st.bind_int64(1, keep_history); });
      !r)
    return std::unexpected(std::move(r.error()));
  // Matches the 1 that flag_build stores for pinned=true.
  if (auto r = collect("SELECT id FROM builds WHERE pinned = 1", nothing); !r)
    return std::unexpected(std::move(r.error()));
  // Age is measured on SQLite's clock, the one that stamped created_at.
  if (auto r = collect("SELECT id FROM builds WHERE created_at > unixepoch() - ?1",
                       [&](Statement& st) { st.bind_int64(1, max_age_secs); });
      !r)
    return std::unexpected(std::move(r.error()));
  return live;
}

// Counts every build not in live, including on a dry run, where the count is all that happens.
Result<std::uint64_t> delete_dead_builds(Connection& c, const IdSet& live, bool dry_run) {
  IdSet all;
  {
    // Read to the end before deleting: the statement must not step over rows being removed.
    auto st = c.prepare("SELECT id FROM builds");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = ids(*st, all); !r) return std::unexpected(std::move(r.error()));
  }
  std::uint64_t dead = 0;
  for (const auto& id : all) {
    if (live.contains(id)) continue;
    ++dead;
    if (dry_run) continue;
    // The DELETE is prepared on each pass, but prepare returns the statement cached by its text.
    auto st = c.prepare("DELETE FROM builds WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_blob(1, id.bytes);
    if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  }
  if (!dry_run) {
    // Skipped on a dry run, so a dry run writes nothing at all.
    if (auto r = purge_orphan_history(c); !r) return std::unexpected(std::move(r.error()));
  }
  return dead;
}

Result<std::uint64_t> purge_orphan_history(Connection& c) {
  auto st = c.prepare("DELETE FROM stream_history WHERE build_id NOT IN (SELECT id FROM builds)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  // Returns how many history rows lost their build and were removed.
  return static_cast<std::uint64_t>(c.changes());
}

}  // namespace db
