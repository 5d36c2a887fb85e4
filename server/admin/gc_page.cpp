#include "server/admin/gc_page.hpp"

#include <optional>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/admin/form.hpp"
#include "server/admin/page.hpp"
#include "server/activity/texts.hpp"
#include "server/gc.hpp"
#include "server/blocking.hpp"

namespace server::admin {

using http::Response;

std::string gc_body(const GcReport& r, bool dry_run) {
  std::string out = std::string("<h1>gc ") + (dry_run ? "dry run" : "sweep") + "</h1>\n<p>";
  out += dry_run ? "would remove " : "removed ";
  out += std::to_string(r.removed_builds) + " builds and " + std::to_string(r.removed_chunks) + " chunks (" +
         core::fmt_bytes(r.removed_bytes) + "); keeping " + std::to_string(r.kept_chunks) + " chunks (" +
         core::fmt_bytes(r.kept_bytes) + ").</p>\n<p><a href=/admin>back to dashboard</a></p>";
  return out;
}

boost::asio::awaitable<Response> run_gc(App& app, http::Request& req) {
  std::optional<std::string> dry_field;
  core::FormReader form;
  std::optional<std::string> confirm;
  form.optional("dry", dry_field).optional("confirm", confirm);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  // Any value counts, even an empty one: only the run-now button leaves the field out.
  const bool dry = dry_field.has_value();
  // What a real sweep removes cannot be brought back: it asks first, and offers a dry run.
  if (!dry && !confirm)
    co_return page("gc", req.admin_user,
                   confirm_body("run a sweep now?",
                                "<p>the sweep deletes every build that nothing keeps (no stream, history, pin or age "
                                "rule) and every chunk that no remaining build uses; they cannot be brought back. a "
                                "dry run shows what it would remove.</p>",
                                "/admin/gc", req.admin_csrf, "", "run now", "/admin",
                                "<button name=dry value=1>dry run</button>"));
  auto report = co_await gc::sweep(app, dry);
  if (!report) co_return err_page("gc failed: " + report.error().message);
  // The sweep has logged its own event by now, so the admin's comes second.
  if (!dry) co_await app.log(req.admin_user, kActGc, std::nullopt, kDetailAdminSweep);
  co_return page("gc", req.admin_user, gc_body(*report, dry));
}

}  // namespace server::admin
