/*
 * Builds the HTML that every admin page shares. One escaping pass turns &, < and > into entities,
 * plus double quotes for attributes. document wraps a body in the head and inline style sheet,
 * adding a navigation bar with a sign-out form for a signed-in user; page and err_page turn that
 * document into a reply. Forms get their hidden csrf field here, and confirm_body builds the
 * two-post confirmation pages. Bodies, headings and texts are taken as finished markup; only
 * titles, user names and attribute values are escaped here.
 */
#include "server/admin/page.hpp"

namespace server::admin {

// Inline because the policy in kContentSecurityPolicy allows inline style and loads nothing from
// elsewhere (default-src 'none').
const std::string_view kStyle =
    ":root { color-scheme: light dark; }\n"
    "body { font: 15px/1.5 system-ui, sans-serif; max-width: 72rem; margin: 0 auto; padding: 1rem 1.5rem 4rem; }\n"
    "nav { display: flex; gap: 1rem; align-items: baseline; padding: .6rem 0; border-bottom: 1px solid "
    "color-mix(in srgb, currentColor 20%, transparent); margin-bottom: 1rem; }\n"
    "nav .brand { font-weight: 700; }\n"
    "nav .who { margin-left: auto; opacity: .7; }\n"
    "h1 { font-size: 1.4rem; }\n"
    "h2 { font-size: 1.1rem; margin-top: 2rem; }\n"
    "table { border-collapse: collapse; width: 100%; }\n"
    "th, td { text-align: left; padding: .3rem .6rem; border-bottom: 1px solid "
    "color-mix(in srgb, currentColor 15%, transparent); vertical-align: top; }\n"
    "th { opacity: .6; font-weight: 600; font-size: .85rem; }\n"
    ".mono, code { font-family: ui-monospace, monospace; }\n"
    ".cards { display: flex; gap: 1rem; flex-wrap: wrap; }\n"
    ".card { border: 1px solid color-mix(in srgb, currentColor 20%, transparent); border-radius: 8px; "
    "padding: .8rem 1.2rem; display: flex; flex-direction: column; gap: .3rem; }\n"
    ".card b { font-size: 1.3rem; }\n"
    ".card span { opacity: .7; font-size: .85rem; }\n"
    "form.card { max-width: 22rem; }\n"
    "input { display: block; margin: .3rem 0 .8rem; padding: .4rem; width: 100%; box-sizing: border-box; }\n"
    "input[type=checkbox] { display: inline; width: auto; }\n"
    "button { padding: .35rem .9rem; cursor: pointer; }\n"
    "button.danger { color: #c0392b; }\n"
    "td form { display: inline; }\n"
    "td form button { font-size: .8rem; padding: .15rem .5rem; margin-right: .3rem; }\n"
    ".err { color: #c0392b; }\n"
    ".filters a { margin-right: .3rem; }\n"
    ".filters a.on { font-weight: 700; }\n"
    "code.token { user-select: all; word-break: break-all; }\n"
    // Dark mode: the browser's grey buttons leave red text near 2:1; every control gets colours
    // of its own that keep 4.5:1, under the nav's opacity too.
    "@media (prefers-color-scheme: dark) {\n"
    "  :root { background: #121212; color: #e8e8e8; }\n"
    "  button { background: #2d2d2d; color: #f2f2f2; border: 1px solid #9a9a9a; border-radius: 3px; }\n"
    "  button.danger { color: #ff9c8f; border-color: #ff9c8f; }\n"
    "  .err { color: #ff9c8f; }\n"
    "  a { color: #8ab4f8; }\n"
    "  a:visited { color: #c58af9; }\n"
    "}\n"
    // Narrow screens: a wide table scrolls inside its own box instead of widening the page.
    "@media (max-width: 40rem) {\n"
    "  body { padding: .5rem .8rem 3rem; }\n"
    "  nav { flex-wrap: wrap; gap: .3rem .8rem; }\n"
    "  table { display: block; overflow-x: auto; border: 1px solid color-mix(in srgb, currentColor 20%, transparent); "
    "border-radius: 8px; }\n"
    "  td:last-child { overflow-wrap: anywhere; }\n"
    "}\n"
    "th[scope=row] { opacity: .75; white-space: nowrap; }\n"
    ".confirm { max-width: 36rem; }\n"
    ".confirm form { display: flex; gap: 1rem; align-items: baseline; flex-wrap: wrap; }\n"
    ".mono.id { word-break: break-all; }\n";

namespace {

// One left-to-right pass; an existing entity gets its ampersand escaped again.
std::string escape(std::string_view s, bool quotes) {
  // Single quotes are never escaped, so values escaped with esc_attr must sit in double quotes, as
  // csrf_field and hidden_field put them.
  auto special = [quotes](char c) { return c == '&' || c == '<' || c == '>' || (quotes && c == '"'); };
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!special(c)) {
      out += c;
      continue;
    }
    // Only the four special characters reach this switch, so default can only be the double quote;
    // e.g. a<"b gives a&lt;&quot;b with quotes and a&lt;"b without.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
  }
  return out;
}

}  // namespace

std::string esc(std::string_view s) { return escape(s, false); }

std::string esc_attr(std::string_view s) { return escape(s, true); }

std::string document(std::string_view title, std::optional<std::string_view> user, std::string_view body) {
  std::string out;
  // Room for the style, the body and the fixed markup around them, to cut down on regrowing the
  // string.
  out.reserve(kStyle.size() + body.size() + 512);
  out += "<!doctype html><html lang=en><head><meta charset=utf-8>\n";
  out += "<meta name=viewport content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>";
  out += esc(title);
  out += " \u2014 zelvo</title><style>";
  out += kStyle;
  out += "</style></head>\n<body>\n";
  // No user means a page for a visitor who is not signed in (sign-in, error page): no navigation
  // bar and no sign-out form.
  if (user) {
    out += "<nav><span class=brand>zelvo admin</span>\n";
    out += "<a href=/admin>dashboard</a>\n<a href=/admin/builds>builds</a>\n<a href=/admin/tokens>tokens</a>\n";
    out += "<span class=who>";
    out += esc(*user);
    // Sign-out is posted, not linked, so it goes through the same-origin check that the routes
    // apply to every post under /admin.
    out += "\n<form method=post action=/admin/logout style=\"display:inline\"><button>sign out</button></form>";
    out += "</span></nav>\n";
  }
  out += body;
  out += "\n</body></html>";
  return out;
}

http::Response page(std::string_view title, std::optional<std::string_view> user, std::string_view body) {
  // Status 200 with no extra headers; the /admin finisher adds the security headers afterwards.
  return http::Response{200, http::kHtml, document(title, user, body), {}, nullptr};
}

http::Response err_page(std::string_view message) {
  std::string body = "<h1>error</h1><p class=err>";
  body += esc(message);
  body += "</p><p><a href=/admin>back</a></p>";
  // Passes no user, so the error page never shows the navigation bar, and it answers 400 whatever
  // the cause, database failures included.
  return http::Response{400, http::kHtml, document("error", std::nullopt, body), {}, nullptr};
}

std::string csrf_field(std::string_view csrf) {
  return "<input type=hidden name=csrf value=\"" + esc_attr(csrf) + "\">";
}

std::string hidden_field(std::string_view name, std::string_view value) {
  // The name goes in unquoted and unescaped, so it must be a plain fixed word such as name or id;
  // only the value is escaped.
  return "<input type=hidden name=" + std::string(name) + " value=\"" + esc_attr(value) + "\">";
}

std::string confirm_body(std::string_view heading, std::string_view text, std::string_view action,
                         std::string_view csrf, std::string_view fields, std::string_view button,
                         std::string_view cancel, std::string_view extra_buttons) {
  // The heading, text, action, fields, button and extra_buttons go in as they are, and only the
  // csrf token and the cancel link are escaped, so callers escape names inside a heading
  // themselves, as revoke_token does.
  std::string out = "<div class=confirm><h1>" + std::string(heading) + "</h1>\n" + std::string(text) +
                    "\n<form method=post action=" + std::string(action) + ">" + csrf_field(csrf) +
                    std::string(fields) + "<button name=confirm value=yes class=danger>" + std::string(button) +
                    "</button>" + std::string(extra_buttons) + "<a href=\"" + esc_attr(cancel) +
                    "\">cancel</a></form></div>";
  return out;
}

const std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

void add_security_headers(http::Response& r) {
  // Appends four fixed headers and reads nothing of the request or the reply, so it fits any
  // reply, redirects and refusals included.
  r.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace server::admin
