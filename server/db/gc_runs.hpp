#pragma once
// The sweep ledger: every sweep is written when it starts and again when it ends, so servers
// sharing a database agree on when the last one ran, who ran it and whether one is due. Times
// come from the database's clock, never a server's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/connection.hpp"
#include "server/gc_report.hpp"

namespace db {

// A finished real sweep that succeeded.
struct GcRun {
  std::string instance;
  std::int64_t finished_at = 0;
  server::GcReport report;
};

// Records a sweep starting now on instance; returns its id.
Result<std::int64_t> start_gc_run(Connection& c, std::string_view instance, bool dry_run);

// Records the end of sweep id: its report, or the error that ended it.
Result<void> finish_gc_run(Connection& c, std::int64_t id, const server::GcReport* report,
                           std::optional<std::string_view> error);

// The newest real sweep that finished without an error, if any.
Result<std::optional<GcRun>> last_gc_run(Connection& c);

// True when no real sweep has finished without an error within the last period_secs.
Result<bool> gc_due(Connection& c, std::int64_t period_secs);

}  // namespace db
