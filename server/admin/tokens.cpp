/*
 * Serves the token pages: the list with its create form, token creation, and revocation by name or
 * by id. Listing reads every token on a database worker and takes each row's status from
 * token_row_state. Creation runs the posted role, admin box and game list through posted_grant
 * before writing. Both revocations take two posts: the first, without confirm, shows what would
 * stop working; the second revokes and logs, then after_revoke signs the browser out if its own
 * session's token went with it.
 */
#include "server/admin/tokens.hpp"

#include <algorithm>
#include <optional>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/admin/form.hpp"
#include "server/admin/page.hpp"
#include "server/activity/texts.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"
#include "server/admin/guard.hpp"
#include "server/admin/sign_in.hpp"
#include "server/db/sessions.hpp"
#include "server/http/cookies.hpp"

namespace server::admin {

using http::Response;

// Days round down by integer division, so 90000 seconds left shows expires in 1d and under a day
// shows 0d; an expired but unrevoked token is still offered for revoking.
TokenRowState token_row_state(const db::TokenInfo& t, std::int64_t now) {
  if (t.revoked) return {"revoked", false};
  if (!t.expires_at) return {"active", true};
  if (now < *t.expires_at) return {"expires in " + std::to_string((*t.expires_at - now) / 86400) + "d", true};
  return {"expired", true};
}

std::expected<db::Grant, std::string> posted_grant(const std::optional<std::string>& role,
                                                   const std::optional<std::string>& admin_box,
                                                   std::string_view games) {
  // Without a role field the admin box alone decides: checked gives admin, unchecked push; an
  // empty role field counts as absent.
  db::Grant grant{admin_box ? core::Role::admin : core::Role::push, std::nullopt};
  if (role && !role->empty()) {
    auto parsed = core::parse_role(*role);
    if (!parsed) return std::unexpected("role must be read, push or admin, not " + core::quote(*role));
    // When both are given they must agree: the admin box with role=read is refused, the admin box
    // with role=admin passes.
    if (admin_box && *parsed != core::Role::admin) return std::unexpected("the admin box and role " + *role + " disagree");
    grant.role = *parsed;
  }
  // Games apart by commas or white space; none: every game.
  std::vector<std::string> list;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) list.push_back(std::move(current));
    current.clear();
  };
  for (char ch : games) {
    // Runs of separators yield no empty entries, because flush skips an empty current; e.g. "a,
    // b,,c" gives a, b and c.
    if (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') flush();
    else current += ch;
  }
  flush();
  if (!list.empty()) {
    if (grant.role == core::Role::admin) return std::unexpected("an admin token cannot be limited to games");
    // check_name returns a problem for a bad name, so any value here means refusal.
    for (const auto& g : list)
      if (api::check_name(g, "game")) return std::unexpected("game " + core::quote(g) + ": [A-Za-z0-9._-], 1-64 chars");
    // Sorting and then unique drops duplicates, so "b a b" becomes a, b.
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
    grant.games = std::move(list);
  }
  return grant;
}

std::string tokens_body(const std::vector<db::TokenInfo>& tokens, std::int64_t now, std::string_view csrf) {
  // Built once and reused in both revoke forms of every row.
  const std::string csrf_input = csrf_field(csrf);
  std::string out = "<h1>tokens</h1>\n<form method=post action=/admin/tokens class=card>" + csrf_input +
                    "\n<label for=name>name</label><input name=name id=name>\n"
                    "<label for=role>role</label><select name=role id=role><option value=read>read</option>"
                    "<option value=push selected>push</option><option value=admin>admin</option></select>\n"
                    "<label for=games>games</label><input name=games id=games placeholder=\"every game\">\n"
                    "<button>create token</button>\n"
                    "</form>\n<table><tr><th>name</th><th>source</th><th>role</th><th>status</th><th>created</th>"
                    "<th>games</th><th>last used</th><th>actions</th></tr>\n";
  for (const auto& t : tokens) {
    auto state = token_row_state(t, now);
    out += "<tr><td>" + esc(t.name) + "</td><td>" + esc(t.source) + "</td><td>";
    out += core::role_name(t.role);
    out += "</td><td>" + state.status + "</td><td>" + core::age_at(t.created_at, now) + "</td><td>";
    // Only names, sources and game lists are escaped; role names, status, ages and ids come from
    // fixed text or numbers.
    out += t.games ? esc(db::games_column(t.games).value_or("")) : std::string("every game");
    out += "</td><td>" + (t.last_used_at ? core::age_at(*t.last_used_at, now) : std::string("never")) + "</td><td>";
    // Revoked rows get no buttons; the id form revokes this one token, the name form every token
    // of that name.
    if (state.revocable)
      out += "<form method=post action=/admin/tokens/revoke-id>" + csrf_input + "<input type=hidden name=id value=" +
             std::to_string(t.id) + "><button class=danger>revoke</button></form>"
             "<form method=post action=/admin/tokens/revoke>" + csrf_input + "<input type=hidden name=name value=\"" +
             esc_attr(t.name) + "\"><button class=danger>revoke all</button></form>";
    out += "</td></tr>\n";
  }
  out += "</table><p>revoking a name kills every token it holds, on all machines, immediately.</p>";
  return out;
}

boost::asio::awaitable<Response> tokens_page(App& app, http::Request& req) {
  auto tokens = *co_await on_db(app.db, [](db::Connection& c) { return db::list_tokens(c); });
  if (!tokens) co_return err_page(db::public_text(tokens.error()));
  // Time is read once, so every row's age and expiry are measured from the same moment.
  co_return page("tokens", req.admin_user, tokens_body(*tokens, core::unix_now(), req.admin_csrf));
}

boost::asio::awaitable<Response> create_token(App& app, http::Request& req) {
  std::string posted;
  std::optional<std::string> admin_box, role, games;
  core::FormReader form;
  form.required("name", posted).optional("admin", admin_box).optional("role", role).optional("games", games);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  // Trimmed before validation, so the name created here carries no surrounding white space.
  const std::string name(core::trim_white_space(posted));
  if (auto problem = api::token_name_problem(name)) co_return err_page(*problem);
  auto grant = posted_grant(role, admin_box, games.value_or(""));
  if (!grant) co_return err_page(grant.error());
  // Recorded with source admin; the returned token text is shown on the page below and not kept by
  // this handler.
  auto token = *co_await on_db(app.db, [&](db::Connection& c) { return db::create_token(c, name, "admin", std::nullopt, *grant); });
  if (!token) co_return err_page(db::public_text(token.error()));
  co_await app.log(req.admin_user, kActToken, std::nullopt, token_created_detail(name, grant->role, grant->games));

  std::string body = "<h1>token for " + esc(name) + "</h1>\n";
  body += "<p>Shown once \u2014 send it to them privately. They run<br>\n";
  body += "<code>zelvo login --server &lt;this server&gt;</code> and paste it.</p>\n";
  // Escaped although generated; class token lets the style sheet's user-select: all select it
  // whole for copying.
  body += "<p><code class=token>" + esc(*token) + "</code></p>\n";
  body += "<p><a href=/admin/tokens>back to tokens</a></p>";
  co_return page("token created", req.admin_user, body);
}

namespace {

// After a revocation: when it took the session's own token, the guard would send the browser
// to sign in with no word of why; end the session and say so instead.
boost::asio::awaitable<Response> after_revoke(App& app, http::Request& req) {
  auto cookie = http::find_cookie(req.headers(), kAdminCookie);
  const std::string session = cookie ? std::string(*cookie) : std::string();
  // An empty lookup means the session no longer has a live token; after a revocation, that means
  // this admin revoked their own.
  auto alive = *co_await on_db(app.db, [&](db::Connection& c) { return db::session_token(c, session); });
  if (alive) co_return http::see_other("/admin/tokens");
  // The outcome of ending the session is ignored: the browser's cookie is cleared either way.
  co_await on_db(app.db, [&](db::Connection& c) { return db::end_session(c, session); });
  Response r = http::see_other("/admin/login?revoked=1");
  r.headers.emplace_back("Set-Cookie", sign_out_cookie(secure_cookie(req, app.admin)));
  co_return r;
}

boost::asio::awaitable<std::optional<std::int64_t>> own_token(App& app, http::Request& req) {
  auto cookie = http::find_cookie(req.headers(), kAdminCookie);
  if (!cookie) co_return std::nullopt;
  const std::string session(*cookie);
  // Yields the id of the token behind this browser's session, or nothing when there is no cookie.
  co_return *co_await on_db(app.db, [&](db::Connection& c) { return db::session_token(c, session); });
}

const char* kSignedOutWarning =
    "<p class=err>this includes the token you signed in with: this browser will be signed out.</p>";

}  // namespace

boost::asio::awaitable<Response> revoke_token(App& app, http::Request& req) {
  std::string name;
  std::optional<std::string> confirm;
  core::FormReader form;
  form.required("name", name).optional("confirm", confirm);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  if (!confirm) {
    auto tokens = *co_await on_db(app.db, [](db::Connection& c) { return db::list_tokens(c); });
    if (!tokens) co_return err_page(db::public_text(tokens.error()));
    // Counts unrevoked tokens with exactly this name so the page can say how many stop working;
    // expired ones are counted too.
    const auto live = std::count_if(tokens->begin(), tokens->end(),
                                    [&](const db::TokenInfo& t) { return !t.revoked && t.name == name; });
    if (live == 0) co_return err_page("no active token for " + core::quote(name));
    std::string text = "<p>" + std::to_string(live) + (live == 1 ? " token" : " tokens") + " of " + esc(name) +
                       (live == 1 ? " stops" : " stop") + " working at once, on all machines.</p>";
    // The session's token carries the signed-in admin's name.
    if (name == req.admin_user) text += kSignedOutWarning;
    co_return page("revoke tokens", req.admin_user,
                   confirm_body("revoke all tokens of " + esc(name) + "?", text, "/admin/tokens/revoke", req.admin_csrf,
                                hidden_field("name", name), "revoke all", "/admin/tokens"));
  }

  // The name as posted: the hidden field carries it exactly as stored.
  auto revoked = *co_await on_db(app.db, [&](db::Connection& c) { return db::revoke_token(c, name); });
  if (!revoked) co_return err_page(db::public_text(revoked.error()));
  // Nothing live can be found when the name was already revoked between the two posts.
  if (!*revoked) co_return err_page("no active token for " + core::quote(name));
  co_await app.log(req.admin_user, kActToken, std::nullopt, token_revoked_detail(name));
  // Logged before after_revoke, so the event is recorded even when this browser is then signed
  // out.
  co_return co_await after_revoke(app, req);
}

boost::asio::awaitable<Response> revoke_token_id(App& app, http::Request& req) {
  std::optional<std::int64_t> id;
  std::optional<std::string> confirm;
  core::FormReader form;
  form.optional("id", id).optional("confirm", confirm);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);
  // Read as optional and checked here, so a missing id gives the error page instead of the form
  // reader's refusal.
  if (!id) co_return err_page("missing field `id`");

  if (!confirm) {
    auto tokens = *co_await on_db(app.db, [](db::Connection& c) { return db::list_tokens(c); });
    if (!tokens) co_return err_page(db::public_text(tokens.error()));
    // Looked up in the full list, which also supplies the name, source, role and age shown on the
    // confirmation.
    auto t = std::find_if(tokens->begin(), tokens->end(), [&](const db::TokenInfo& t) { return t.id == *id; });
    if (t == tokens->end() || t->revoked) co_return err_page("no active token with id " + std::to_string(*id));
    std::string text = "<p>token " + std::to_string(*id) + " of " + esc(t->name) + " (" + esc(t->source) + ", " +
                       std::string(core::role_name(t->role)) + ", created " + core::age_at(t->created_at, core::unix_now()) +
                       ") stops working at once, on all machines; other tokens of " + esc(t->name) +
                       " keep working.</p>";
    // Compared by token id through the session, unlike the name check in revoke_token, so only
    // revoking this browser's own token warns.
    if (co_await own_token(app, req) == *id) text += kSignedOutWarning;
    co_return page("revoke token", req.admin_user,
                   confirm_body("revoke token " + std::to_string(*id) + "?", text, "/admin/tokens/revoke-id",
                                req.admin_csrf, hidden_field("id", std::to_string(*id)), "revoke", "/admin/tokens"));
  }

  auto revoked = *co_await on_db(app.db, [&](db::Connection& c) { return db::revoke_token_id(c, *id); });
  if (!revoked) co_return err_page(db::public_text(revoked.error()));
  if (!*revoked) co_return err_page("no active token with id " + std::to_string(*id));
  co_await app.log(req.admin_user, kActToken, std::nullopt, token_revoked_id_detail(*id, **revoked));
  co_return co_await after_revoke(app, req);
}

}  // namespace server::admin
