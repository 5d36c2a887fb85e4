#pragma once
// The dashboard: store and disk figures, active tokens, per-game figures, the sweep rules
// with the last sweep's outcome and the sweep buttons, and the latest events.
//
// The store's figures come from the count the servers keep in the database (db/store_count);
// the store is counted the slow way (ContentStore::count, on the blocking pool) only while
// nothing has counted it yet, and that count is kept. The handler copies last_gc under its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "server/app.hpp"
#include "server/db/builds.hpp"
#include "server/db/events.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// How many events the dashboard lists.
inline constexpr std::uint32_t kDashboardEvents = 50;

// The store's chunks as counted, and the disk's free space.
struct StoreFigures {
  std::uint64_t chunks = 0;  // chunk files
  std::uint64_t bytes = 0;   // their total size
  std::uint64_t free = 0;    // bytes an unprivileged writer may still use
};

// Everything the dashboard shows, read once per request.
struct DashboardData {
  StoreFigures store;
  std::vector<db::GameStats> games;
  std::uint64_t active_tokens = 0;
  std::vector<db::Event> events;
  GcOptions gc;
  bool gc_enabled = false;
  std::optional<LastGc> last_gc;
  bool shared_sweeps = false;  // last_gc is the whole deployment's, from the sweep ledger
};

// Returns the dashboard's body for data as seen at time now, the sweep form carrying the
// session's form token csrf.
std::string dashboard_body(const DashboardData& data, std::int64_t now, std::string_view csrf);

// GET /admin: the overview page, or the error page "store scan failed" when the store had to
// be walked and could not be.
boost::asio::awaitable<http::Response> dashboard(App& app, http::Request& req);

}  // namespace server::admin
