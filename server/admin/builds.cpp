#include "server/admin/builds.hpp"

#include "core/chunk_hash.hpp"
#include "core/format.hpp"
#include "server/admin/form.hpp"
#include "server/admin/page.hpp"
#include "server/activity/texts.hpp"
#include "server/db/streams.hpp"
#include "server/http/extract.hpp"
#include "server/blocking.hpp"

namespace server::admin {

using http::Response;

namespace {

std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=hidden name=" + std::string(name) + " value=\"" + esc_attr(value) + "\">";
}

std::string action_button(std::string_view word) {
  return "<button name=action value=" + std::string(word) + ">" + std::string(word) + "</button>";
}

std::string state_words(const core::BuildInfo& b) {
  if (b.broken && b.pinned) return "broken, pinned";
  if (b.broken) return "broken";
  if (b.pinned) return "pinned";
  return "";
}

}  // namespace

std::optional<FlagChange> flag_change(std::string_view action) {
  if (action == "broken") return FlagChange{true, std::nullopt};
  if (action == "ok") return FlagChange{false, std::nullopt};
  if (action == "pin") return FlagChange{std::nullopt, true};
  if (action == "unpin") return FlagChange{std::nullopt, false};
  return std::nullopt;
}

std::string builds_location(std::string_view game) {
  if (game.empty()) return "/admin/builds";
  // Posted text may hold anything, line breaks included; only unreserved bytes go as they are.
  return "/admin/builds?game=" + core::percent_encode(game);
}

std::string builds_body(const BuildsView& v, std::int64_t now, std::string_view csrf) {
  const std::string csrf_input = csrf_field(csrf);
  std::string out = "<h1>builds</h1>\n<p class=filters>game: <a href=/admin/builds ";
  if (!v.filter) out += "class=on";
  out += ">all</a>";
  for (const auto& g : v.games) {
    out += " <a href=\"/admin/builds?game=" + esc_attr(g.game) + "\" ";
    if (v.filter && *v.filter == g.game) out += "class=on";
    out += ">" + esc(g.game) + "</a>";
  }
  out += "</p>\n";

  out +=
      "<h2>streams</h2>\n<table><tr><th>game</th><th>stream</th><th>platform</th><th>build</th><th>updated</th>"
      "<th></th></tr>\n";
  for (const auto& s : v.streams) {
    out += "<tr><td>" + esc(s.game) + "</td><td>" + esc(s.name) + "</td><td>" + esc(s.platform) +
           "</td><td class=mono>" + s.build_id.to_hex().substr(0, 8) + "</td><td>" + core::age_at(s.updated_at, now) +
           "</td><td><form method=post action=/admin/streams/remove>" + csrf_input + hidden("game", s.game) +
           hidden("name", s.name) + hidden("platform", s.platform) +
           "<button class=danger>remove</button></form></td></tr>\n";
  }
  out += "</table>\n";

  out +=
      "<h2>builds</h2>\n<table><tr><th>id</th><th>game</th><th>platform</th><th>version</th><th>size</th>"
      "<th>files</th><th>by</th><th>age</th><th>state</th><th>note</th><th></th></tr>\n";
  const std::string page_game = v.filter.value_or("");
  for (const auto& b : v.builds) {
    const std::string id = b.id.to_hex();
    out += "<tr><td class=mono title=\"" + id + "\">" + id.substr(0, 8) + "</td><td>" + esc(b.game) + "</td><td>" +
           esc(b.platform) + "</td><td>" + (b.version ? esc(*b.version) : std::string("-")) + "</td><td>" +
           core::fmt_bytes(b.size) + "</td><td>" + std::to_string(b.files) + "</td><td>" + esc(b.uploaded_by) +
           "</td><td>" + core::age_at(b.created_at, now) + "</td><td>" + state_words(b) + "</td><td>" +
           (b.note ? esc(*b.note) : std::string()) + "</td><td><form method=post action=/admin/builds/flag>" +
           csrf_input + hidden("id", id) + hidden("game", page_game) + action_button(b.broken ? "ok" : "broken") +
           action_button(b.pinned ? "unpin" : "pin") + "</form></td></tr>\n";
  }
  out += "</table>";
  return out;
}

boost::asio::awaitable<Response> builds_page(App& app, http::Request& req) {
  std::optional<std::string> game;
  core::FormReader q;
  q.optional("game", game);
  if (auto ok = q.read(req.query()); !ok) co_return http::query_rejection(ok.error());

  BuildsView view;
  if (game && !game->empty()) view.filter = std::move(*game);
  // A failing query leaves its section empty; this page never shows an error.
  co_await on_db(app.db, [&](db::Connection& c) {
    if (auto games = db::game_stats(c)) view.games = std::move(*games);
    if (auto streams = db::list_streams(c, view.filter)) view.streams = std::move(*streams);
    if (auto builds = db::list_builds(c, core::BuildFilter{view.filter, std::nullopt, std::nullopt, std::nullopt}))
      view.builds = std::move(*builds);
    return true;
  });
  co_return page("builds", req.admin_user, builds_body(view, core::unix_now(), req.admin_csrf));
}

boost::asio::awaitable<Response> flag_build(App& app, http::Request& req) {
  std::string id_text, action, game;
  core::FormReader form;
  form.required("id", id_text).required("action", action).required("game", game);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  auto id = core::ChunkHash::parse(id_text);
  if (!id) co_return err_page("bad build id");
  auto change = flag_change(action);
  if (!change) co_return err_page("bad action");
  auto found = *co_await on_db(app.db,
      [&](db::Connection& c) { return db::flag_build(c, *id, change->broken, change->pinned, std::nullopt); });
  if (!found) co_return err_page(db::public_text(found.error()));
  if (!*found) co_return err_page("unknown build");
  // The event names the build only; which game the page showed is not the build's game.
  co_await app.log(req.admin_user, kActFlag, std::nullopt, admin_flag_detail(*id, action));
  co_return http::see_other(builds_location(game));
}

boost::asio::awaitable<Response> remove_stream(App& app, http::Request& req) {
  std::string game, name, platform;
  core::FormReader form;
  form.required("game", game).required("name", name).required("platform", platform);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  auto removed = *co_await on_db(app.db, [&](db::Connection& c) { return db::remove_stream(c, game, name, platform); });
  if (!removed) co_return err_page(db::public_text(removed.error()));
  if (!*removed) co_return err_page("no such stream");
  co_await app.log(req.admin_user, kActStream, game, stream_removed_detail(name, platform));
  // Back to the removed stream's game, whatever filter the form came from.
  co_return http::see_other(builds_location(game));
}

}  // namespace server::admin
