#include "server/gc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format.hpp"
#include "server/activity/texts.hpp"
#include "server/app.hpp"
#include "server/content/local_store.hpp"
#include "server/blocking.hpp"
#include "server/db/events.hpp"
#include "server/db/gc.hpp"
#include "server/db/gc_runs.hpp"
#include "server/db/open.hpp"
#include "server/db/store_count.hpp"

namespace gc {

namespace asio = boost::asio;
using server::GcReport;

namespace {

// What the database phase leaves for the file phase.
struct Marked {
  db::IdSet live_builds;
  std::uint64_t dead_builds = 0;
};

db::Result<Marked> mark_builds(db::Connection& c, const server::GcOptions& opts) {
  const auto max_age_secs = std::chrono::duration_cast<std::chrono::seconds>(opts.max_age).count();
  auto live = db::live_build_ids(c, opts.keep_history, max_age_secs);
  if (!live) return std::unexpected(std::move(live.error()));
  auto dead = db::delete_dead_builds(c, *live, opts.dry_run);
  if (!dead) return std::unexpected(std::move(dead.error()));
  return Marked{std::move(*live), *dead};
}

db::Result<Marked> mark_and_delete_builds(db::Connection& c, const server::GcOptions& opts) {
  if (opts.dry_run) return mark_builds(c, opts);
  // One transaction holding the metadata lock alone: a move or a pin that committed between
  // the live-set query and the deletes would leave a stream on a deleted build.
  auto marked = db::in_transaction(c, [&](db::Connection& tx) -> db::Result<Marked> {
    if (auto locked = tx.lock_meta(db::MetaLock::exclusive); !locked)
      return std::unexpected(std::move(locked.error()));
    return mark_builds(tx, opts);
  });
  if (!marked) return marked;
  if (auto pruned = db::prune_events(c, kEventDays); !pruned) return std::unexpected(std::move(pruned.error()));
  return marked;
}

using HashKey = std::pair<std::uint64_t, std::uint64_t>;
// Below this many new keys the live chunk list is not worth compacting yet.
constexpr std::size_t kCompactSlack = 1 << 20;

// Every chunk a readable manifest of a live build uses, as sort keys, sorted and without
// repeats. Manifests are streamed, never held whole; one that is missing or damaged protects
// nothing, and the sweep goes on without it. Any other read error (EIO, EMFILE, ...) fails
// the sweep before it deletes a file: the chunks of a live build that could not be read now
// may well be in use. (Sorted rather than a hash set: a million hashes cost one allocation
// instead of one each, and the listing is matched against them in one ordered walk.)
core::Result<std::vector<HashKey>> live_chunks(server::ContentStore& store, const db::IdSet& live_builds) {
  std::vector<HashKey> chunks;
  std::size_t compacted = 0;
  for (const auto& id : live_builds) {
    const std::size_t before = chunks.size();
    auto read = store.manifest_chunks(id, [&chunks](const core::ChunkHash& h) {
      chunks.push_back(core::sort_key(h));
    });
    if (!read) {
      // Missing or damaged (hash or framing): nothing to protect.
      const core::Fault fault = read.error().fault();
      if (fault != core::Fault::missing && fault != core::Fault::corrupt) return std::unexpected(std::move(read.error()));
      chunks.resize(before);
      continue;
    }
    // Live builds share most of their chunks: dropping repeats whenever the list has doubled
    // keeps it near the number of distinct chunks rather than of references.
    if (chunks.size() > 2 * compacted + kCompactSlack) {
      std::sort(chunks.begin(), chunks.end());
      chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
      compacted = chunks.size();
    }
  }
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  return chunks;
}

void write_line(std::FILE* to, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), to);
  // A supervisor or log pipe must see it now, not when the buffer fills days later.
  std::fflush(to);
}

}  // namespace

server::disk::FileTime cutoff(std::chrono::system_clock::time_point now, std::chrono::nanoseconds grace) {
  return server::grace_cutoff(now, grace);
}

core::Result<GcReport> run(server::ContentStore& store, db::Pool& db, const server::GcOptions& opts) {
  // Database phase in one transaction; the slow store work below holds no lock.
  auto marked = db.with([&](db::Connection& c) { return mark_and_delete_builds(c, opts); });
  if (!marked) return std::unexpected(core::other_error(std::move(marked.error().message)));

  GcReport report;
  report.removed_builds = marked->dead_builds;
  auto listed = live_chunks(store, marked->live_builds);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::vector<HashKey> chunks = std::move(*listed);

  // The count as the store's phase begins: what servers add while it runs is kept when it is
  // corrected below.
  auto counted = db.with([](db::Connection& c) { return db::store_count(c); });
  const server::LiveSet live{marked->live_builds, chunks};
  if (auto swept = store.sweep(live, opts.grace, opts.dry_run, report); !swept)
    return std::unexpected(std::move(swept.error()));
  if (counted) {
    // What the sweep found and left (a dry run leaves everything); a failure to write it is
    // no failure of the sweep: the next one corrects the count again.
    const db::StoreCount walked{
        static_cast<std::int64_t>(report.kept_chunks + (opts.dry_run ? report.removed_chunks : 0)),
        static_cast<std::int64_t>(report.kept_bytes + (opts.dry_run ? report.removed_bytes : 0))};
    db.with([&](db::Connection& c) { return db::correct_store_count(c, walked, *counted); });
  }
  return report;
}

// By the text: an error from the store may carry any errno, never these words.
bool skipped(const core::Error& e) { return e.message == kSweepRunning || e.message == kSweepNotDue; }

core::Result<GcReport> run_recorded(server::ContentStore& store, db::Pool& db, const server::GcOptions& opts,
                                    std::string_view instance, bool only_if_due) {
  std::unique_ptr<db::Connection> holder;
  // One real sweep at a time: servers sharing a database, or a gc command beside a server.
  if (!opts.dry_run) {
    auto opened = db::open(db.location());
    if (!opened) return std::unexpected(core::other_error(std::move(opened.error().message)));
    holder = std::move(*opened);
    auto locked = holder->try_lock_sweep();
    if (!locked) return std::unexpected(core::other_error(std::move(locked.error().message)));
    if (!*locked) return std::unexpected(core::other_error(kSweepRunning));
    if (only_if_due) {
      auto due = db::gc_due(*holder, kDailyPeriod.count());
      if (!due) return std::unexpected(core::other_error(std::move(due.error().message)));
      if (!*due) return std::unexpected(core::other_error(kSweepNotDue));
    }
  }
  auto started = db.with([&](db::Connection& c) { return db::start_gc_run(c, instance, opts.dry_run); });
  if (!started) return std::unexpected(core::other_error(std::move(started.error().message)));
  auto report = run(store, db, opts);
  // A ledger that missed the end only makes the next sweep come sooner: the sweep's own
  // outcome is what the caller hears.
  db.with([&](db::Connection& c) {
    return db::finish_gc_run(c, *started, report ? &*report : nullptr,
                             report ? std::nullopt : std::optional<std::string_view>(report.error().message));
  });
  return report;
}

asio::awaitable<core::Result<GcReport>> sweep(server::App& app, bool dry_run, bool only_if_due) {
  server::GcOptions opts = app.gc;
  opts.dry_run = dry_run;
  auto work = [&app, opts, only_if_due] { return run_recorded(*app.store, app.db, opts, app.instance, only_if_due); };
  std::optional<core::Result<GcReport>> result;
  std::string failure;
  const auto started = std::chrono::steady_clock::now();
  try {
    result = co_await server::on_pool(app.pool, std::move(work));
  } catch (const std::exception& e) {
    failure = std::string("sweep task failed: ") + e.what();
  } catch (...) {
    failure = "sweep task failed";
  }
  // Not sweeping at all is no sweep to count.
  if (!dry_run && !(result && !*result && skipped(result->error()))) {
    metrics::SweepResult m{std::chrono::steady_clock::now() - started, result && *result,
                           std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
    if (m.ok) {
      m.builds_removed = (*result)->removed_builds;
      m.chunks_removed = (*result)->removed_chunks;
      m.bytes_freed = (*result)->removed_bytes;
    }
    app.metrics.sweep_finished(m);
  }
  if (!result) co_return std::unexpected(core::other_error(std::move(failure)));
  if (!*result || dry_run) co_return std::move(*result);

  const GcReport& report = **result;
  const std::int64_t now = core::unix_now();
  app.last_gc.with([&](std::optional<server::LastGc>& last) { last = server::LastGc{now, report, {}}; });
  co_await app.log("server", server::kActGc, std::nullopt,
          server::gc_detail(report.removed_builds, report.removed_chunks, report.removed_bytes));
  co_return std::move(*result);
}

void DailyTask::stop() {
  stopping_ = true;
  wait_.cancel();
}

asio::awaitable<void> DailyTask::run(server::App& app) {
  if (app.db.location().shared()) {
    co_await run_shared(app);
    co_return;
  }
  while (!stopping_) {
    // Whatever goes wrong with one sweep, the schedule goes on.
    try {
      auto report = co_await sweep(app, false);
      if (report)
        write_line(stdout, daily_summary(*report));
      else
        write_line(stderr, "gc failed: " + report.error().message);
    } catch (const std::exception& e) {
      write_line(stderr, std::string("gc failed: ") + e.what());
    }
    if (stopping_) break;
    wait_.expires_after(kDailyPeriod);
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> DailyTask::run_shared(server::App& app) {
  std::minstd_rand jitter(std::random_device{}());
  while (!stopping_) {
    try {
      auto report = co_await sweep(app, false, true);
      if (report)
        write_line(stdout, daily_summary(*report));
      else if (!skipped(report.error()))  // another server swept, or is sweeping: its turn
        write_line(stderr, "gc failed: " + report.error().message);
    } catch (const std::exception& e) {
      write_line(stderr, std::string("gc failed: ") + e.what());
    }
    if (stopping_) break;
    // Up to a tenth more, so servers started together do not all ask at the same moment.
    const auto period = app.gc_check_interval;
    const auto spread = std::max<std::int64_t>(1, period.count() * 100);  // in milliseconds, a tenth
    wait_.expires_after(period + std::chrono::milliseconds(jitter() % spread));
    co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<DailyTask> start_daily(const asio::any_io_executor& ex, std::shared_ptr<server::App> app) {
  auto task = std::make_shared<DailyTask>(ex);
  // The lambda owns the App reference and the task for as long as the task lives.
  asio::co_spawn(ex, [task, app = std::move(app)]() -> asio::awaitable<void> { co_await task->run(*app); },
                 [task](std::exception_ptr e) {
                   task->finished_ = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     write_line(stderr, std::string("gc failed: daily task ended: ") + ex.what());
                   } catch (...) {
                     write_line(stderr, "gc failed: daily task ended");
                   }
                 });
  return task;
}

std::string command_report(const GcReport& r, bool dry_run) {
  return std::string(dry_run ? "would remove " : "removed ") + std::to_string(r.removed_builds) +
         " builds, " + std::to_string(r.removed_chunks) + " chunks (" +
         core::fmt_bytes(r.removed_bytes) + "); keeping " + std::to_string(r.kept_chunks) +
         " chunks (" + core::fmt_bytes(r.kept_bytes) + ")";
}

std::string daily_summary(const GcReport& r) {
  return "gc: removed " + std::to_string(r.removed_builds) + " builds, " +
         std::to_string(r.removed_chunks) + " chunks (" + core::fmt_bytes(r.removed_bytes) +
         " freed); " + std::to_string(r.kept_chunks) + " chunks kept";
}

}  // namespace gc
