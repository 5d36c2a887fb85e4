/*
 * Builds the admin dashboard: store size and free disk, per-game totals, active tokens, the
 * garbage collection settings and last sweep, and recent events. store_figures takes chunk and
 * byte totals from the count kept in the database and walks the store on the blocking pool only
 * when no count exists, writing the walked totals back as the count. dashboard then gathers the
 * other sections in one database call, where each failing query leaves its section empty, and
 * dashboard_body renders the data with no database work of its own.
 */
#include "server/admin/dashboard.hpp"

#include <algorithm>
#include <chrono>

#include "core/format.hpp"
#include "server/admin/page.hpp"
#include "server/blocking.hpp"
#include "server/db/gc_runs.hpp"
#include "server/db/store_count.hpp"
#include "server/db/tokens.hpp"

namespace server::admin {

using http::Response;

namespace {

std::string n(std::uint64_t v) { return std::to_string(v); }

// Truncates toward zero, so 90 minutes gives 5400 and anything under a second gives 0.
std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string last_sweep_line(const std::optional<LastGc>& last, bool shared, std::int64_t now) {
  // The wording differs because a shared database keeps sweeps from all servers, while otherwise
  // only this process's memory is read.
  if (!last) return shared ? "no sweep recorded yet" : "no sweep since this server started";
  const GcReport& r = last->report;
  // The instance is named only when recorded, for example "last sweep 2h ago on web-1: removed 3
  // builds, ...".
  return "last sweep " + core::age_at(last->at, now) + (last->instance.empty() ? "" : " on " + esc(last->instance)) +
         ": removed " + n(r.removed_builds) + " builds, " +
         n(r.removed_chunks) + " chunks (" + core::fmt_bytes(r.removed_bytes) + ")";
}

}  // namespace

std::string dashboard_body(const DashboardData& d, std::int64_t now, std::string_view csrf) {
  std::string out = "<h1>dashboard</h1>\n<div class=cards>\n";
  out += "<div class=card><b>" + core::fmt_bytes(d.store.bytes) + "</b><span>store (" + n(d.store.chunks) +
         " chunks, deduped)</span></div>\n";
  out += "<div class=card><b>" + core::fmt_bytes(d.store.free) + "</b><span>disk free</span></div>\n";
  out += "<div class=card><b>" + n(d.active_tokens) + "</b><span>active tokens</span></div>\n";
  out += "</div>\n";

  out += "<h2>games</h2>\n<table><tr><th>game</th><th>builds</th><th>streams</th><th>content (pre-dedup)</th></tr>\n";
  for (const auto& g : d.games) {
    out += "<tr><td><a href=\"/admin/builds?game=" + esc_attr(g.game) + "\">" + esc(g.game) + "</a></td><td>" +
           n(g.build_count) + "</td><td>" + n(g.stream_count) + "</td><td>" + core::fmt_bytes(g.total_bytes) +
           "</td></tr>\n";
  }
  out += "</table>\n";

  out += "<h2>garbage collection</h2>\n";
  // Whole days and whole hours by integer division: a max_age of 36 hours shows "1d", a grace of
  // 90 minutes shows "1h", and a max_age under a day shows "0d".
  out += "<p>keeps: current stream pointers, last " + std::to_string(d.gc.keep_history) +
         " per stream, pinned builds,<br>anything younger than " + std::to_string(whole_seconds(d.gc.max_age) / 86400) +
         "d; files younger than " + std::to_string(whole_seconds(d.gc.grace) / 3600) +
         "h are never touched.<br>Daily sweep is " + (d.gc_enabled ? "on" : "off") + ".</p>\n";
  out += "<p>" + last_sweep_line(d.last_gc, d.shared_sweeps, now) + "</p>\n";
  // Both buttons post to the same action; only the dry run carries dry=1.
  out += "<form method=post action=/admin/gc>" + csrf_field(csrf) +
         "<button name=dry value=1>dry run</button>\n<button class=danger>run now</button></form>\n";

  out += "<h2>recent activity</h2>\n<table><tr><th>when</th><th>who</th><th>action</th><th>game</th><th>detail</th></tr>\n";
  for (const auto& e : d.events) {
    out += "<tr><td>" + core::age_at(e.at, now) + "</td><td>" + esc(e.who) + "</td><td>" + esc(e.action) +
           "</td><td>" + (e.game ? esc(*e.game) : std::string()) + "</td><td>" + esc(e.detail) + "</td></tr>\n";
  }
  out += "</table>";
  return out;
}

namespace {

// The count, or a walk of the store when nothing has counted it yet (an upgraded store, or
// the metadata moved to a new database); the walk becomes the count.
boost::asio::awaitable<std::optional<StoreFigures>> store_figures(App& app) {
  // What this server stored a moment ago is in the count before it is read.
  auto counted = *co_await on_db(app.db, [&app](db::Connection& c) {
    // Flushing the tally first puts chunks stored a moment ago into the count that is read next.
    app.tally.flush(c);
    return db::store_count(c);
  });
  // The store is walked when the count query failed or found no count.
  const bool walk = !counted || !*counted;
  // Free space is always read from the store; chunks and bytes are filled only when walking, with
  // negative totals clamped to 0.
  auto work = [&app, walk]() -> core::Result<StoreFigures> {
    StoreFigures f{.free = app.store->free_space()};
    if (!walk) return f;
    auto count = app.store->count();
    if (!count) return std::unexpected(std::move(count.error()));
    f.chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(count->chunks, 0));
    f.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(count->bytes, 0));
    return f;
  };
  std::optional<core::Result<StoreFigures>> found;
  try {
    // An exception from the pool is caught and leaves found empty.
    found = co_await on_pool(app.pool, std::move(work));
  } catch (...) {
    // A worker failure reads like a failed listing: the page has nothing sound to show.
  }
  // Both a thrown failure and a failed walk end in "store scan failed" on the dashboard.
  if (!found || !*found) co_return std::nullopt;
  StoreFigures figures = **found;
  if (!walk) {
    // Without a walk the counted totals are used, clamped to 0 like the walked ones.
    figures.chunks = static_cast<std::uint64_t>(std::max<std::int64_t>((**counted).chunks, 0));
    figures.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>((**counted).bytes, 0));
  } else if (counted) {
    // The walk is written back only when the count query succeeded but was empty; after a failed
    // query nothing is written, and the result of the write is not checked.
    const db::StoreCount walked{static_cast<std::int64_t>(figures.chunks), static_cast<std::int64_t>(figures.bytes)};
    co_await on_db(app.db, [&walked](db::Connection& c) { return db::correct_store_count(c, walked, std::nullopt); });
  }
  co_return figures;
}

}  // namespace

boost::asio::awaitable<Response> dashboard(App& app, http::Request& req) {
  auto figures = co_await store_figures(app);
  if (!figures) co_return err_page("store scan failed");

  DashboardData data;
  data.store = *figures;
  data.gc = app.gc;
  data.gc_enabled = app.gc_enabled;
  // Decides whether the last sweep comes from the database record or from this process's memory.
  data.shared_sweeps = app.db.location().shared();
  // A failing query leaves its section empty; the rest of the page still stands.
  co_await on_db(app.db, [&](db::Connection& c) {
    if (auto games = db::game_stats(c)) data.games = std::move(*games);
    if (auto tokens = db::list_tokens(c))
      data.active_tokens = static_cast<std::uint64_t>(
          std::count_if(tokens->begin(), tokens->end(), [](const db::TokenInfo& t) { return !t.revoked; }));
    if (auto events = db::recent_events(c, std::nullopt, kDashboardEvents)) data.events = std::move(*events);
    // Servers sharing the database show the deployment's last sweep, whoever ran it.
    if (data.shared_sweeps)
      if (auto run = db::last_gc_run(c); run && *run)
        data.last_gc = LastGc{(*run)->finished_at, (*run)->report, (*run)->instance};
    return true;
  });
  // Copies the in-memory record out through with, so the page does not read it after the call
  // returns.
  if (!data.shared_sweeps) data.last_gc = app.last_gc.with([](const std::optional<LastGc>& last) { return last; });
  co_return page("dashboard", req.admin_user, dashboard_body(data, core::unix_now(), req.admin_csrf));
}

}  // namespace server::admin
