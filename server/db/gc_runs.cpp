/*
 * Writes and reads the gc_runs ledger. start_gc_run inserts a row and returns the id the database
 * gives it, and finish_gc_run later fills that same row with its end time and either the report's
 * figures or the error. last_gc_run and gc_due look only at rows that are real (dry_run = 0),
 * finished and free of an error. Every time is stamped by unixepoch() inside the statement, so it
 * is the database's clock.
 */
#include "server/db/gc_runs.hpp"

namespace db {

Result<std::int64_t> start_gc_run(Connection& c, std::string_view instance, bool dry_run) {
  auto st = c.prepare("INSERT INTO gc_runs (instance, dry_run) VALUES (?1, ?2) RETURNING id");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, instance).bind_bool(2, dry_run);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // The id is taken from the RETURNING row before run() finishes the statement.
  const std::int64_t id = st->column_int64(0);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return id;
}

Result<void> finish_gc_run(Connection& c, std::int64_t id, const server::GcReport* report,
                           std::optional<std::string_view> error) {
  auto st = c.prepare(
      "UPDATE gc_runs SET finished_at = unixepoch(), removed_builds = ?2, removed_chunks = ?3, "
      "removed_bytes = ?4, kept_chunks = ?5, kept_bytes = ?6, error = ?7 WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, id);
  // Each unsigned count is bound as the column's signed 64-bit integer.
  auto count = [&](int i, std::uint64_t v) { st->bind_int64(i, static_cast<std::int64_t>(v)); };
  if (report) {
    count(2, report->removed_builds);
    count(3, report->removed_chunks);
    count(4, report->removed_bytes);
    count(5, report->kept_chunks);
    count(6, report->kept_bytes);
  } else {
    // With no report, meaning the sweep ended in error, all five figures (parameters 2 to 6) are
    // NULL.
    for (int i = 2; i <= 6; ++i) st->bind_null(i);
  }
  st->bind_opt_text(7, error);
  return st->run();
}

Result<std::optional<GcRun>> last_gc_run(Connection& c) {
  auto st = c.prepare(
      "SELECT instance, finished_at, removed_builds, removed_chunks, removed_bytes, kept_chunks, kept_bytes "
      "FROM gc_runs WHERE dry_run = 0 AND error IS NULL AND finished_at IS NOT NULL "
      "ORDER BY finished_at DESC, id DESC LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No qualifying run yet is an empty optional, not an error.
  if (!*row) return std::optional<GcRun>();
  auto count = [&](int col) { return static_cast<std::uint64_t>(st->column_int64(col)); };
  GcRun r{st->column_text(0), st->column_int64(1),
          server::GcReport{count(2), count(3), count(4), count(5), count(6)}};
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return r;
}

Result<bool> gc_due(Connection& c, std::int64_t period_secs) {
  auto st = c.prepare(
      "SELECT count(*) FROM gc_runs WHERE dry_run = 0 AND error IS NULL AND finished_at IS NOT NULL "
      "AND finished_at > unixepoch() - ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_int64(1, period_secs);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Due only when the count is zero. With a period of 86400, a run that finished 90000 seconds ago
  // falls outside the window, so the sweep is due. If no row comes back, the result is false.
  const bool due = *row && st->column_int64(0) == 0;
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return due;
}

}  // namespace db
