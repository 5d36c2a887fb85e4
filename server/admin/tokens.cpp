#include "server/admin/tokens.hpp"

#include <optional>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/admin/form.hpp"
#include "server/admin/page.hpp"
#include "server/activity/texts.hpp"
#include "server/api/validate.hpp"
#include "server/blocking.hpp"

namespace server::admin {

using http::Response;

TokenRowState token_row_state(const db::TokenInfo& t, std::int64_t now) {
  if (t.revoked) return {"revoked", false};
  if (!t.expires_at) return {"active", true};
  if (now < *t.expires_at) return {"expires in " + std::to_string((*t.expires_at - now) / 86400) + "d", true};
  return {"expired", true};
}

std::string tokens_body(const std::vector<db::TokenInfo>& tokens, std::int64_t now, std::string_view csrf) {
  const std::string csrf_input = csrf_field(csrf);
  std::string out = "<h1>tokens</h1>\n<form method=post action=/admin/tokens class=card>" + csrf_input +
                    "\n<label>name</label><input name=name>\n"
                    "<label><input type=checkbox name=admin value=1> admin</label>\n<button>create token</button>\n"
                    "</form>\n<table><tr><th>name</th><th>source</th><th>role</th><th>status</th><th>created</th>"
                    "<th></th></tr>\n";
  for (const auto& t : tokens) {
    auto state = token_row_state(t, now);
    out += "<tr><td>" + esc(t.name) + "</td><td>" + esc(t.source) + "</td><td>";
    if (t.is_admin) out += "admin";
    out += "</td><td>" + state.status + "</td><td>" + core::age_at(t.created_at, now) + "</td><td>";
    if (state.revocable)
      out += "<form method=post action=/admin/tokens/revoke>" + csrf_input + "<input type=hidden name=name value=\"" +
             esc_attr(t.name) + "\"><button class=danger>revoke all</button></form>";
    out += "</td></tr>\n";
  }
  out += "</table><p>revoking a name kills every token it holds, on all machines, immediately.</p>";
  return out;
}

boost::asio::awaitable<Response> tokens_page(App& app, http::Request& req) {
  auto tokens = *co_await on_db(app.db, [](db::Connection& c) { return db::list_tokens(c); });
  if (!tokens) co_return err_page(db::public_text(tokens.error()));
  co_return page("tokens", req.admin_user, tokens_body(*tokens, core::unix_now(), req.admin_csrf));
}

boost::asio::awaitable<Response> create_token(App& app, http::Request& req) {
  std::string posted;
  std::optional<std::string> admin_box;
  core::FormReader form;
  form.required("name", posted).optional("admin", admin_box);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  const std::string name(core::trim_white_space(posted));
  if (auto problem = api::token_name_problem(name)) co_return err_page(*problem);
  const bool is_admin = admin_box.has_value();
  auto token = *co_await on_db(app.db, [&](db::Connection& c) { return db::create_token(c, name, "admin", std::nullopt, is_admin); });
  if (!token) co_return err_page(db::public_text(token.error()));
  co_await app.log(req.admin_user, kActToken, std::nullopt, token_created_detail(name, is_admin));

  std::string body = "<h1>token for " + esc(name) + "</h1>\n";
  body += "<p>Shown once \u2014 send it to them privately. They run<br>\n";
  body += "<code>zelvo login --server &lt;this server&gt;</code> and paste it.</p>\n";
  body += "<p><code class=token>" + esc(*token) + "</code></p>\n";
  body += "<p><a href=/admin/tokens>back to tokens</a></p>";
  co_return page("token created", req.admin_user, body);
}

boost::asio::awaitable<Response> revoke_token(App& app, http::Request& req) {
  std::string name;
  core::FormReader form;
  form.required("name", name);
  if (auto refused = co_await read_form(req, form)) co_return std::move(*refused);

  // The name as posted: the hidden field carries it exactly as stored.
  auto revoked = *co_await on_db(app.db, [&](db::Connection& c) { return db::revoke_token(c, name); });
  if (!revoked) co_return err_page(db::public_text(revoked.error()));
  if (!*revoked) co_return err_page("no active token for " + core::quote(name));
  co_await app.log(req.admin_user, kActToken, std::nullopt, token_revoked_detail(name));
  co_return http::see_other("/admin/tokens");
}

}  // namespace server::admin
