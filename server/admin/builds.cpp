/*
 * Renders the admin builds page, one build's page and a stream's history page as HTML strings, and
 * handles the three posted actions on them: flagging a build, removing a stream and pointing a
 * stream at an earlier build. Each handler first reads its query or form through FormReader, then
 * does all its database reads or writes inside one on_db call, then logs the event and redirects
 * with see_other. Removing and pointing take two posts: one without confirm only renders a
 * confirm_body page, and only a post carrying confirm changes anything. The body builders take a
 * finished view, the time now and the form token, and do no database work.
 */
#include "server/admin/builds.hpp"

#include <map>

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

std::string hidden(std::string_view name, std::string_view value) { return hidden_field(name, value); }

// The button posts the action word; its label says what it does.
std::string action_button(std::string_view word) {
  // The word goes unquoted into the value attribute, so only fixed words without spaces are passed
  // here; "broken" gets the label "mark broken", "ok" gets "mark ok", and "pin" or "unpin" keep
  // the word as their label.
  std::string label(word);
  if (word == "broken") label = "mark broken";
  if (word == "ok") label = "mark ok";
  return "<button name=action value=" + std::string(word) + ">" + label + "</button>";
}

// A build with no version shows "-"; a version is escaped because it is text pushed with the
// build.
std::string version_text(const std::optional<std::string>& v) { return v ? esc(*v) : std::string("-"); }

// A link to the build's page, its text the id's first 8 digits.
std::string build_link(const core::ChunkHash& id) {
  // Hex digits need no escaping, so the id goes into the href and the text as it is.
  const std::string hex = id.to_hex();
  return "<a href=/admin/builds/" + hex + ">" + hex.substr(0, 8) + "</a>";
}

// Neither flag gives an empty string, which the builds table shows as an empty cell and build_body
// replaces with "ok".
std::string state_words(const core::BuildInfo& b) {
  if (b.broken && b.pinned) return "broken, pinned";
  if (b.broken) return "broken";
  if (b.pinned) return "pinned";
  return "";
}

}  // namespace

// Each action sets one flag and leaves the other empty, so a pin never touches broken. Matching is
// exact, so "Broken" gives nothing and flag_build answers "bad action".
std::optional<FlagChange> flag_change(std::string_view action) {
  if (action == "broken") return FlagChange{true, std::nullopt};
  if (action == "ok") return FlagChange{false, std::nullopt};
  if (action == "pin") return FlagChange{std::nullopt, true};
  if (action == "unpin") return FlagChange{std::nullopt, false};
  return std::nullopt;
}

std::string builds_location(std::string_view game) {
  // An unfiltered page posts an empty game, so its actions come back to the unfiltered page.
  if (game.empty()) return "/admin/builds";
  // Posted text may hold anything, line breaks included; only unreserved bytes go as they are.
  return "/admin/builds?game=" + core::percent_encode(game);
}

std::string stream_query(std::string_view game, std::string_view name, std::string_view platform) {
  return "game=" + core::percent_encode(game) + "&name=" + core::percent_encode(name) +
         "&platform=" + core::percent_encode(platform);
}

std::string history_location(std::string_view game, std::string_view name, std::string_view platform) {
  return "/admin/streams/history?" + stream_query(game, name, platform);
}

namespace {

// The location holds "&" between its fields, so it goes through esc_attr inside a quoted href.
std::string history_link(std::string_view game, std::string_view name, std::string_view platform) {
  return "<a href=\"" + esc_attr(history_location(game, name, platform)) + "\">history</a>";
}

// The three hidden fields that name a stream; the remove and point forms and their confirm pages
// all carry them, so the confirming post names the same stream as the first.
std::string stream_fields(std::string_view game, std::string_view name, std::string_view platform) {
  return hidden("game", game) + hidden("name", name) + hidden("platform", platform);
}

// Shows "-" both when the build has no entry in versions (its look-up failed or it is gone) and
// when the entry has no version.
std::string version_of(const std::map<std::string, std::optional<std::string>>& versions, const core::ChunkHash& id) {
  auto it = versions.find(id.to_hex());
  return it == versions.end() ? std::string("-") : version_text(it->second);
}

}  // namespace

// Builds the page in three parts: game filter links ("all" is marked on when there is no filter, a
// game link when it equals the filter), the streams table with history and remove per row, and the
// builds table with one flag form per build.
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
      "<h2>streams</h2>\n<table><tr><th>game</th><th>stream</th><th>platform</th><th>build</th><th>version</th>"
      "<th>updated</th><th>actions</th></tr>\n";
  for (const auto& s : v.streams) {
    out += "<tr><td>" + esc(s.game) + "</td><td>" + esc(s.name) + "</td><td>" + esc(s.platform) +
           "</td><td class=mono>" + build_link(s.build_id) + "</td><td>" + version_of(v.versions, s.build_id) +
           "</td><td>" + core::age_at(s.updated_at, now) + "</td><td>" + history_link(s.game, s.name, s.platform) +
           " <form method=post action=/admin/streams/remove>" + csrf_input + stream_fields(s.game, s.name, s.platform) +
           "<button class=danger>remove</button></form></td></tr>\n";
  }
  out += "</table>\n";

  out +=
      "<h2>builds</h2>\n<table><tr><th>id</th><th>game</th><th>platform</th><th>version</th><th>size</th>"
      "<th>files</th><th>by</th><th>age</th><th>state</th><th>note</th><th>actions</th></tr>\n";
  // The flag forms post the page's filter, or an empty game when unfiltered, so flag_build returns
  // to the page they came from rather than the build's own game.
  const std::string page_game = v.filter.value_or("");
  for (const auto& b : v.builds) {
    const std::string id = b.id.to_hex();
    // Each row offers the opposite of its current state: a broken build gets "mark ok", a pinned
    // one "unpin".
    out += "<tr><td class=mono title=\"" + id + "\">" + build_link(b.id) + "</td><td>" + esc(b.game) + "</td><td>" +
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
  // An empty game in the query means no filter, the same as no game at all.
  if (game && !game->empty()) view.filter = std::move(*game);
  // A failing query leaves its section empty; this page never shows an error.
  co_await on_db(app.db, [&](db::Connection& c) {
    if (auto games = db::game_stats(c)) view.games = std::move(*games);
    if (auto streams = db::list_streams(c, view.filter)) view.streams = std::move(*streams);
    // Only the game is set in the filter; the other fields stay empty.
    if (auto builds = db::list_builds(c, core::BuildFilter{view.filter, std::nullopt, std::nullopt, std::nullopt}))
      view.builds = std::move(*builds);
    // One look-up per distinct build: a page lists few streams.
    for (const auto& st : view.streams)
      if (!view.versions.contains(st.build_id.to_hex()))
        if (auto v = db::build_version(c, st.build_id)) view.versions.emplace(st.build_id.to_hex(), std::move(*v));
    // The lambda returns true whatever the queries did, since each failure has already been
    // absorbed into an empty section.
    return true;
  });
  co_return page("builds", req.admin_user, builds_body(view, core::unix_now(), req.admin_csrf));
}

// Checks the id, then the action, and only then touches the database; a flag_build result of false
// means no build has that id. The game field is required only to know where to return.
boost::asio::awaitable<Response> flag_build(App& app, http::Request& req) {
  std::string id_text, action, game;
  std::optional<std::string> back;
  core::FormReader form;
  form.required("id", id_text).required("action", action).required("game", game).optional("back", back);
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
  // The build's own page sends back=build and gets that page again.
  if (back == "build") co_return http::see_other("/admin/builds/" + id->to_hex());
  co_return http::see_other(builds_location(game));
}

boost::asio::awaitable<Response> remove_stream(App& app, http::Request& req) {
  std::string game, name, platform;
  core::FormReader form;
  std::optional<std::string> confirm;
  form.required("game", game).required("name", name).required("platform", platform).optional("confirm", confirm);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  if (!confirm) {
    // The first post only asks: what goes, and what stays.
    std::optional<std::string> version;
    // The lambda returns the stream look-up as it came and fills version on the side; a failed
    // version look-up leaves version empty, shown as "-".
    auto stream = *co_await on_db(app.db, [&](db::Connection& c) -> db::Result<std::optional<core::StreamInfo>> {
      auto found = db::get_stream(c, game, name, platform);
      if (found && *found)
        if (auto v = db::build_version(c, (*found)->build_id)) version = std::move(*v);
      return found;
    });
    if (!stream) co_return err_page(db::public_text(stream.error()));
    if (!*stream) co_return err_page("no such stream");
    // Every posted value is escaped here, since the confirm page echoes what the first post sent.
    const std::string text = "<p>remove stream " + esc(name) + "/" + esc(platform) + " of game " + esc(game) +
                             "? it points at build " + build_link((*stream)->build_id) + " (version " +
                             version_text(version) +
                             "). its history goes with it; the build stays until a sweep finds nothing keeping "
                             "it.</p>";
    // The confirm form posts back to this same path with the same stream fields, so the second
    // post reaches the branch below.
    co_return page("remove stream", req.admin_user,
                   confirm_body("remove stream " + esc(name) + "/" + esc(platform) + "?", text,
                                "/admin/streams/remove", req.admin_csrf, stream_fields(game, name, platform),
                                "remove stream", builds_location(game)));
  }

  auto removed = *co_await on_db(app.db, [&](db::Connection& c) { return db::remove_stream(c, game, name, platform); });
  if (!removed) co_return err_page(db::public_text(removed.error()));
  // False here means the stream was gone by the confirming post, for example removed from another
  // page in between.
  if (!*removed) co_return err_page("no such stream");
  co_await app.log(req.admin_user, kActStream, game, stream_removed_detail(name, platform));
  // Back to the removed stream's game, whatever filter the form came from.
  co_return http::see_other(builds_location(game));
}

namespace {

// Label and value go in unescaped; callers pass fixed labels and escape any stored text in the
// value.
std::string fact(std::string_view label, std::string_view value) {
  return "<tr><th scope=row>" + std::string(label) + "</th><td>" + std::string(value) + "</td></tr>\n";
}

std::string opt_text(const std::optional<std::string>& v) { return v ? esc(*v) : std::string("-"); }

}  // namespace

std::string build_body(const BuildView& v, std::int64_t now, std::string_view csrf) {
  const core::BuildInfo& b = v.build;
  const std::string id = b.id.to_hex();
  std::string out = "<h1>build <span class=mono>" + id.substr(0, 8) + "</span></h1>\n<table>\n";
  out += fact("id", "<span class=\"mono id\">" + id + "</span>");
  out += fact("game", "<a href=\"" + esc_attr(builds_location(b.game)) + "\">" + esc(b.game) + "</a>");
  out += fact("platform", esc(b.platform));
  out += fact("version", opt_text(b.version));
  out += fact("revision", opt_text(b.rev));
  out += fact("configuration", opt_text(b.config));
  out += fact("size", core::fmt_bytes(b.size));
  out += fact("files", std::to_string(b.files));
  out += fact("chunks", std::to_string(b.chunks));
  out += fact("pushed by", esc(b.uploaded_by));
  out += fact("pushed", core::age_at(b.created_at, now));
  out += fact("state", b.broken || b.pinned ? state_words(b) : std::string("ok"));
  out += fact("note", b.note ? esc(*b.note) : std::string("-"));
  // back=build makes flag_build return to this page instead of the builds list; the game posted is
  // the build's own.
  out += "</table>\n<form method=post action=/admin/builds/flag>" + csrf_field(csrf) + hidden("id", id) +
         hidden("game", b.game) + hidden("back", "build") + action_button(b.broken ? "ok" : "broken") + action_button(b.pinned ? "unpin" : "pin") +
         "</form>\n";

  out += "<h2>streams pointing here</h2>\n<table><tr><th>stream</th><th>platform</th><th>updated</th><th>actions</th></tr>\n";
  // build_page has already kept only the streams whose build is this one.
  for (const auto& s : v.streams)
    out += "<tr><td>" + esc(s.name) + "</td><td>" + esc(s.platform) + "</td><td>" + core::age_at(s.updated_at, now) +
           "</td><td>" + history_link(s.game, s.name, s.platform) + "</td></tr>\n";
  out += "</table>\n";

  out += "<h2>stream history</h2>\n<table><tr><th>set</th><th>stream</th><th>platform</th><th>actions</th></tr>\n";
  // At most kHistoryRows rows, as build_page reads them.
  for (const auto& m : v.moves)
    out += "<tr><td>" + core::age_at(m.set_at, now) + "</td><td>" + esc(m.name) + "</td><td>" + esc(m.platform) +
           "</td><td>" + history_link(m.game, m.name, m.platform) + "</td></tr>\n";
  out += "</table>";
  return out;
}

// The heading says where the stream points now, or "removed" when it has no current row. Each
// history row shows "current" when its build is the one the stream points at, offers "point here"
// only when the stream still exists and the build has a versions entry, and otherwise leaves the
// cell empty.
std::string history_body(const HistoryView& v, std::int64_t now, std::string_view csrf) {
  std::string out = "<h1>history of " + esc(v.name) + "/" + esc(v.platform) + "</h1>\n<p>game <a href=\"" +
                    esc_attr(builds_location(v.game)) + "\">" + esc(v.game) + "</a>; ";
  if (v.current)
    out += "points at build " + build_link(v.current->build_id) + " (version " + version_of(v.versions, v.current->build_id) +
           ") since " + core::age_at(v.current->updated_at, now);
  else
    out += "removed";
  out += "</p>\n<table><tr><th>set</th><th>build</th><th>version</th><th>actions</th></tr>\n";
  for (const auto& m : v.moves) {
    out += "<tr><td>" + core::age_at(m.set_at, now) + "</td><td class=mono>" + build_link(m.build_id) + "</td><td>" +
           version_of(v.versions, m.build_id) + "</td><td>";
    if (v.current && v.current->build_id == m.build_id)
      out += "current";
    else if (v.current && v.versions.contains(m.build_id.to_hex()))
      out += "<form method=post action=/admin/streams/point>" + csrf_field(csrf) +
             stream_fields(v.game, v.name, v.platform) + hidden("id", m.build_id.to_hex()) +
             "<button>point here</button></form>";
    out += "</td></tr>\n";
  }
  out += "</table>";
  return out;
}

// A bad path parameter returns its own error response; an unparsable id answers "bad build id".
boost::asio::awaitable<Response> build_page(App& app, http::Request& req) {
  auto text = http::path_param(req, 0);
  if (!text) co_return std::move(text.error());
  auto id = core::ChunkHash::parse(*text);
  if (!id) co_return err_page("bad build id");
  BuildView view;
  auto found = *co_await on_db(app.db, [&](db::Connection& c) -> db::Result<bool> {
    auto b = db::get_build(c, *id);
    // Only a failure of the build look-up itself aborts the page; a missing build returns false,
    // shown as "unknown build".
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return false;
    view.build = std::move(**b);
    // The other sections are extras: a failing query leaves its section empty.
    if (auto streams = db::list_streams(c, std::string_view(view.build.game)))
      for (auto& s : *streams)
        if (s.build_id == *id) view.streams.push_back(std::move(s));
    if (auto moves = db::build_moves(c, *id, kHistoryRows)) view.moves = std::move(*moves);
    return true;
  });
  if (!found) co_return err_page(db::public_text(found.error()));
  if (!*found) co_return err_page("unknown build");
  // The title shows the same 8-digit prefix as build links.
  co_return page("build " + id->to_hex().substr(0, 8), req.admin_user, build_body(view, core::unix_now(), req.admin_csrf));
}

// Unlike the builds page, a failed stream or history query here fails the whole page, since the
// page is nothing without them.
boost::asio::awaitable<Response> stream_history_page(App& app, http::Request& req) {
  HistoryView view;
  core::FormReader q;
  q.required("game", view.game).required("name", view.name).required("platform", view.platform);
  if (auto ok = q.read(req.query()); !ok) co_return http::query_rejection(ok.error());
  auto read = *co_await on_db(app.db, [&](db::Connection& c) -> db::Result<bool> {
    auto current = db::get_stream(c, view.game, view.name, view.platform);
    if (!current) return std::unexpected(std::move(current.error()));
    view.current = std::move(*current);
    auto moves = db::stream_history(c, view.game, view.name, view.platform, kHistoryRows);
    if (!moves) return std::unexpected(std::move(moves.error()));
    view.moves = std::move(*moves);
    // A build the sweep has removed has no version entry, and nothing to point at.
    for (const auto& m : view.moves)
      if (!view.versions.contains(m.build_id.to_hex()))
        if (auto b = db::get_build(c, m.build_id); b && *b) view.versions.emplace(m.build_id.to_hex(), (*b)->version);
    // The current build may not be in the history rows read; a failed version look-up leaves it
    // out and its version shows as "-".
    if (view.current && !view.versions.contains(view.current->build_id.to_hex()))
      if (auto v = db::build_version(c, view.current->build_id)) view.versions.emplace(view.current->build_id.to_hex(), *v);
    return true;
  });
  if (!read) co_return err_page(db::public_text(read.error()));
  // With no current pointer and no history rows there is nothing to show, which is the same answer
  // as an unknown stream.
  if (!view.current && view.moves.empty()) co_return err_page("no such stream");
  co_return page("history of " + view.name, req.admin_user, history_body(view, core::unix_now(), req.admin_csrf));
}

// Checks the id, reads the stream, the target build and the current build's version in one
// database call, then checks that the stream exists and the build belongs to the posted game
// before asking or acting.
boost::asio::awaitable<Response> point_stream(App& app, http::Request& req) {
  std::string game, name, platform, id_text;
  std::optional<std::string> confirm;
  core::FormReader form;
  form.required("game", game).required("name", name).required("platform", platform).required("id", id_text);
  form.optional("confirm", confirm);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  auto id = core::ChunkHash::parse(id_text);
  if (!id) co_return err_page("bad build id");
  std::optional<core::StreamInfo> current;
  std::optional<core::BuildInfo> target;
  std::optional<std::string> current_version;
  auto read = *co_await on_db(app.db, [&](db::Connection& c) -> db::Result<bool> {
    auto s = db::get_stream(c, game, name, platform);
    if (!s) return std::unexpected(std::move(s.error()));
    current = std::move(*s);
    auto b = db::get_build(c, *id);
    if (!b) return std::unexpected(std::move(b.error()));
    target = std::move(*b);
    if (current)
      if (auto v = db::build_version(c, current->build_id)) current_version = std::move(*v);
    return true;
  });
  if (!read) co_return err_page(db::public_text(read.error()));
  // Rolling back moves an existing stream; a new one starts with a push.
  if (!current) co_return err_page("no such stream");
  // A missing build and a build of another game give the same message.
  if (!target || target->game != game) co_return err_page("no build " + id->to_hex() + " for game " + core::quote(game));

  if (!confirm) {
    // A build marked broken says so on the confirm page, since pointing at it is still allowed.
    const std::string text = "<p>point " + esc(name) + "/" + esc(platform) + " of game " + esc(game) + " at build " +
                             build_link(*id) + " (version " + version_text(target->version) + ", pushed " +
                             core::age_at(target->created_at, core::unix_now()) + (target->broken ? ", marked broken" : "") +
                             ")? it points at build " + build_link(current->build_id) + " (version " +
                             version_text(current_version) + ") now; everyone who pulls the stream gets the new build.</p>";
    co_return page("point stream", req.admin_user,
                   confirm_body("point " + esc(name) + "/" + esc(platform) + " here?", text, "/admin/streams/point",
                                req.admin_csrf, stream_fields(game, name, platform) + hidden("id", id->to_hex()),
                                "point here", history_location(game, name, platform)));
  }

  // The same move as PUT /streams: history row, event, announcement.
  auto moved = *co_await on_db(app.db, [&](db::Connection& c) { return db::set_stream(c, game, name, platform, *id); });
  if (!moved) co_return err_page(db::public_text(moved.error()));
  // False from set_stream is reported as a build not of this game, with the same text as the check
  // above.
  if (!*moved) co_return err_page("no build " + id->to_hex() + " for game " + core::quote(game));
  co_await app.log(req.admin_user, kActStream, game, stream_detail(name, platform, *id));
  // The announcement carries the target's version when it has one; stream_label is given the id as
  // well.
  std::optional<std::string_view> label_version;
  if (target->version) label_version = *target->version;
  app.notify(stream_message(req.admin_user, game, name, platform, stream_label(label_version, *id)));
  // Back to the stream's history page, where the new current row now shows.
  co_return http::see_other(history_location(game, name, platform));
}

}  // namespace server::admin
