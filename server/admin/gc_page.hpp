#pragma once
// A sweep started from the dashboard's buttons: a dry run or a real sweep with the server's
// own retention settings, answered with a short report once it has finished. Takes no lock
// itself; the sweep locks what it needs.

#include <string>

#include "server/app.hpp"
#include "server/gc_report.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// Returns the report page's body for a finished sweep (dry run or real).
std::string gc_body(const GcReport& report, bool dry_run);

// POST /admin/gc: a dry run when the form carries `dry` (any value), else a real sweep that
// leaves the server's event and then the admin's; "gc failed: ..." on an error page.
boost::asio::awaitable<http::Response> run_gc(App& app, http::Request& req);

}  // namespace server::admin
