#pragma once
// The garbage-collection sweep. gc::run marks the live builds and deletes the others from the
// database, then marks the chunks their manifests use and lets the content store remove what
// nothing references (ContentStore::sweep); sweep runs it for the server and records the
// result; start_daily repeats that once a day.
//
// Thread safety: run holds the database lock only for its database phase and touches the
// store without locks, so sweeps may overlap requests and a `gc` command in another process.
// Objects used within the grace margin are never deleted (file times on the local store,
// leases in the object store's index); that, not a lock, is what keeps a push in progress
// safe.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "server/content/content_store.hpp"
#include "server/content/local_files.hpp"
#include "server/config.hpp"
#include "server/db/pool.hpp"
#include "server/gc_report.hpp"
#include "server/guarded.hpp"

namespace server {
struct App;
}

namespace gc {

// Events older than this many days go at every sweep that is not a dry run.
inline constexpr std::uint32_t kEventDays = 90;
// Time between the end of one daily sweep and the start of the next.
inline constexpr std::chrono::seconds kDailyPeriod{86400};

// Returns now minus grace, to the nanosecond: local files modified later than this are kept.
server::disk::FileTime cutoff(std::chrono::system_clock::time_point now, std::chrono::nanoseconds grace);

// Runs one sweep on the calling thread, with db locked for the database phase only. Returns
// the report, or the first error: a database failure (code 0, the database's message), or a
// store listing or deletion error as the system reported it. Work done before an error stays
// done. A dry run changes nothing and reports what a real run would remove.
core::Result<server::GcReport> run(server::ContentStore& store,
                                   db::Pool& db,
                                   const server::GcOptions& opts);

// The error of a real sweep that found another one running on the same database.
inline constexpr const char* kSweepRunning = "a sweep is already running";
// The error of a sweep asked for only if due, when one finished less than a day ago.
inline constexpr const char* kSweepNotDue = "no sweep is due";

// True for the errors above: no sweep ran.
bool skipped(const core::Error& e);

// Runs gc::run as instance, recording its start and end in the sweep ledger (db/gc_runs). A
// real sweep first takes the database's sweep lock on a connection of its own, held until it
// ends; when another holds it, fails with kSweepRunning and records
// nothing. With only_if_due, a real sweep then also fails with kSweepNotDue when a sweep
// finished within kDailyPeriod: asked under the lock, so a sweep that just ended elsewhere
// is seen.
core::Result<server::GcReport> run_recorded(server::ContentStore& store, db::Pool& db,
                                            const server::GcOptions& opts, std::string_view instance,
                                            bool only_if_due = false);

// Runs run_recorded on the App's blocking pool with the App's retention settings and dry_run.
// After a real sweep records (now, report) in last_gc and logs the "server" "gc" event. A
// worker that failed abnormally gives an error (code 0) describing the failure.
boost::asio::awaitable<core::Result<server::GcReport>> sweep(server::App& app, bool dry_run,
                                                            bool only_if_due = false);

// The daily task's handle. Used on the task's executor only.
class DailyTask {
 public:
  explicit DailyTask(const boost::asio::any_io_executor& ex) : wait_(ex) {}
  // Starts no further sweep and ends a wait between sweeps at once; a sweep in progress
  // runs to its end.
  void stop();
  // True once the task has ended (after stop(), when no sweep is running any more).
  bool finished() const { return finished_; }

 private:
  friend std::shared_ptr<DailyTask> start_daily(const boost::asio::any_io_executor& ex,
                                                std::shared_ptr<server::App> app);
  boost::asio::awaitable<void> run(server::App& app);
  // On a database servers share: every check interval, a sweep if none has finished for a
  // day (by the database's clock) and no other server is sweeping.
  boost::asio::awaitable<void> run_shared(server::App& app);

  boost::asio::steady_timer wait_;
  bool stopping_ = false;
  bool finished_ = false;
};

// Spawns the daily task on ex: a real sweep at once, then another kDailyPeriod after each one
// ends, until stopped. On a database servers share, the sweeps follow the ledger instead
// (DailyTask::run_shared). Each prints its summary on stdout or its failure as "gc failed: ..."
// on stderr.
std::shared_ptr<DailyTask> start_daily(const boost::asio::any_io_executor& ex, std::shared_ptr<server::App> app);

// Returns the `gc` command's report line, without the line feed:
// "removed|would remove B builds, C chunks (SIZE); keeping K chunks (SIZE)".
std::string command_report(const server::GcReport& r, bool dry_run);

// Returns the daily task's line, without the line feed:
// "gc: removed B builds, C chunks (SIZE freed); K chunks kept".
std::string daily_summary(const server::GcReport& r);

}  // namespace gc
