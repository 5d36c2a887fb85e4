// Admin page frame: escaping, trimming, the document skeleton and the token row states.
#include <regex>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "server/admin/page.hpp"
#include "server/admin/tokens.hpp"

namespace {

using namespace server::admin;

// Drops white space next to tags, where it carries no meaning in these pages.
std::string squeeze(const std::string& html) {
  return std::regex_replace(std::regex_replace(html, std::regex(R"(\s+<)"), "<"), std::regex(R"(>\s+)"), ">");
}

// esc and esc_attr both turn <, & and > into entities; only esc_attr also escapes the double
// quote, neither touches the single quote or non-ASCII text, and an existing entity is escaped
// again, so "&amp;" becomes "&amp;amp;".
TEST(AdminEscape, Table) {
  struct Case {
    std::string in, esc, attr;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"plain ümlaut text", "plain ümlaut text", "plain ümlaut text"},
      {"<&>", "&lt;&amp;&gt;", "&lt;&amp;&gt;"},
      {R"(say "hi" it's)", R"(say "hi" it's)", "say &quot;hi&quot; it's"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(esc(c.in), c.esc) << c.in;
    EXPECT_EQ(esc_attr(c.in), c.attr) << c.in;
  }
}

// The trim strips Unicode white space, including no-break, ideographic and em spaces and the
// next-line control, but not the zero-width space; the é cases show that a multi-byte character at
// either end is never cut.
TEST(AdminTrim, UnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"  ci-bot  ", "ci-bot"},
      {"\t\r\nzv_abc\n", "zv_abc"},
      {"\u00a0\u3000a b\u2003\u0085", "a b"},
      {"é", "é"},
      {"x\u00e9", "x\u00e9"},  // a non-space two-byte character stays
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::trim_white_space(in), out) << in;
}

TEST(AdminPage, SkeletonWithNavigation) {
  // The title and the signed-in user are escaped, while the body argument is inserted as given, so
  // "<p>hi</p>" stays markup.
  auto r = page("a<b", "bo<ss", "<p>hi</p>");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  // The title gets an em dash and the site name appended; the navigation holds the three admin
  // links and a sign-out form beside the user's name.
  const std::string expected =
      "<!doctype html><html lang=en><head><meta charset=utf-8>"
      "<meta name=viewport content=\"width=device-width, initial-scale=1\">"
      "<title>a&lt;b \u2014 zelvo</title><style>" +
      std::string(kStyle) +
      "</style></head><body>"
      "<nav><span class=brand>zelvo admin</span>"
      "<a href=/admin>dashboard</a><a href=/admin/builds>builds</a><a href=/admin/tokens>tokens</a>"
      "<span class=who>bo&lt;ss<form method=post action=/admin/logout style=\"display:inline\">"
      "<button>sign out</button></form></span></nav>"
      "<p>hi</p></body></html>";
  // Both sides are squeezed, so white space next to tags, including around the inlined kStyle,
  // does not have to match.
  EXPECT_EQ(squeeze(r.body), squeeze(expected));
}

// Parses kStyle back into selector and declaration pairs and compares them in order, so adding,
// dropping or reordering a rule means updating these lists.
TEST(AdminPage, StyleSheetRules) {
  const std::vector<std::pair<std::string, std::string>> rules = {
      {":root", "color-scheme: light dark;"},
      {"body", "font: 15px/1.5 system-ui, sans-serif; max-width: 72rem; margin: 0 auto; padding: 1rem 1.5rem 4rem;"},
      {"nav", "display: flex; gap: 1rem; align-items: baseline; padding: .6rem 0; border-bottom: 1px solid "
              "color-mix(in srgb, currentColor 20%, transparent); margin-bottom: 1rem;"},
      {"nav .brand", "font-weight: 700;"},
      {"nav .who", "margin-left: auto; opacity: .7;"},
      {"h1", "font-size: 1.4rem;"},
      {"h2", "font-size: 1.1rem; margin-top: 2rem;"},
      {"table", "border-collapse: collapse; width: 100%;"},
      {"th, td", "text-align: left; padding: .3rem .6rem; border-bottom: 1px solid "
                 "color-mix(in srgb, currentColor 15%, transparent); vertical-align: top;"},
      {"th", "opacity: .6; font-weight: 600; font-size: .85rem;"},
      {".mono, code", "font-family: ui-monospace, monospace;"},
      {".cards", "display: flex; gap: 1rem; flex-wrap: wrap;"},
      {".card", "border: 1px solid color-mix(in srgb, currentColor 20%, transparent); border-radius: 8px; "
                "padding: .8rem 1.2rem; display: flex; flex-direction: column; gap: .3rem;"},
      {".card b", "font-size: 1.3rem;"},
      {".card span", "opacity: .7; font-size: .85rem;"},
      {"form.card", "max-width: 22rem;"},
      {"input", "display: block; margin: .3rem 0 .8rem; padding: .4rem; width: 100%; box-sizing: border-box;"},
      {"input[type=checkbox]", "display: inline; width: auto;"},
      {"button", "padding: .35rem .9rem; cursor: pointer;"},
      {"button.danger", "color: #c0392b;"},
      {"td form", "display: inline;"},
      {"td form button", "font-size: .8rem; padding: .15rem .5rem; margin-right: .3rem;"},
      {".err", "color: #c0392b;"},
      {".filters a", "margin-right: .3rem;"},
      {".filters a.on", "font-weight: 700;"},
      {"code.token", "user-select: all; word-break: break-all;"},
      {"th[scope=row]", "opacity: .75; white-space: nowrap;"},
      {".confirm", "max-width: 36rem;"},
      {".confirm form", "display: flex; gap: 1rem; align-items: baseline; flex-wrap: wrap;"},
      {".mono.id", "word-break: break-all;"},
  };
  // Rules that apply in dark mode and on narrow screens, each prefixed with its media query.
  const std::vector<std::pair<std::string, std::string>> media_rules = {
      {"(prefers-color-scheme: dark) :root", "background: #121212; color: #e8e8e8;"},
      {"(prefers-color-scheme: dark) button",
       "background: #2d2d2d; color: #f2f2f2; border: 1px solid #9a9a9a; border-radius: 3px;"},
      {"(prefers-color-scheme: dark) button.danger", "color: #ff9c8f; border-color: #ff9c8f;"},
      {"(prefers-color-scheme: dark) .err", "color: #ff9c8f;"},
      {"(prefers-color-scheme: dark) a", "color: #8ab4f8;"},
      {"(prefers-color-scheme: dark) a:visited", "color: #c58af9;"},
      {"(max-width: 40rem) body", "padding: .5rem .8rem 3rem;"},
      {"(max-width: 40rem) nav", "flex-wrap: wrap; gap: .3rem .8rem;"},
      {"(max-width: 40rem) table", "display: block; overflow-x: auto; border: 1px solid "
                                   "color-mix(in srgb, currentColor 20%, transparent); border-radius: 8px;"},
      {"(max-width: 40rem) td:last-child", "overflow-wrap: anywhere;"},
  };
  // Read the sheet back rule by rule, the media blocks first.
  std::vector<std::pair<std::string, std::string>> got, got_media;
  std::string sheet(kStyle);
  // One rule: a selector taken lazily up to '{' and a declaration block up to the first '}', both
  // trimmed; it cannot see nesting, which is why media blocks are handled apart.
  std::regex rule(R"(\s*([^{]+?)\s*\{\s*([^}]*?)\s*\})");
  // A media block: the query, then any number of complete inner rules, then the block's own
  // closing '}'.
  std::regex media(R"(\s*@media ([^{]+?)\s*\{((?:[^{}]*\{[^}]*\})*)\s*\})");
  // Each rule inside a media block is recorded with its query prefixed to the selector, matching
  // the media_rules keys.
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), media); it != std::sregex_iterator(); ++it) {
    const std::string query = (*it)[1], inner = (*it)[2];
    for (auto r = std::sregex_iterator(inner.begin(), inner.end(), rule); r != std::sregex_iterator(); ++r)
      got_media.emplace_back(query + " " + (*r)[1].str(), (*r)[2]);
  }
  // Media blocks are cut out before the plain pass; otherwise that pass would take "@media ..." as
  // a selector and swallow the first inner rule as its declarations.
  sheet = std::regex_replace(sheet, media, "");
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), rule); it != std::sregex_iterator(); ++it)
    got.emplace_back((*it)[1], (*it)[2]);
  EXPECT_EQ(got, rules);
  EXPECT_EQ(got_media, media_rules);
  // Deleting every plain rule must leave only one newline, so the sheet has no stray text between
  // rules and ends with a single line break.
  EXPECT_EQ(std::regex_replace(sheet, rule, ""), "\n");  // nothing outside the rules
}

TEST(AdminPage, ErrorPageHasNoNavigation) {
  // err_page answers 400 and is the same document() call with no user, which is what leaves out
  // the navigation; the message is escaped inside a paragraph of class err.
  auto r = err_page("no active token for \"a<b\"");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(squeeze(r.body), squeeze(document("error", std::nullopt,
                                              "<h1>error</h1><p class=err>no active token for \"a&lt;b\"</p>"
                                              "<p><a href=/admin>back</a></p>")));
  EXPECT_EQ(r.body.find("<nav>"), std::string::npos);
  EXPECT_NE(r.body.find("<title>error \u2014 zelvo</title>"), std::string::npos);
}

// Revocation outranks any expiry and removes the revoke action; an expiry at or before now reads
// "expired" yet stays revocable; remaining days are truncated, so 12 hours shows 0d and one second
// short of 7 days shows 6d.
TEST(AdminTokens, RowStates) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    bool revoked;
    std::optional<std::int64_t> expires_at;
    std::string status;
    bool revocable;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, "revoked", false},
      {true, now + 86400 * 3, "revoked", false},
      {true, now - 1, "revoked", false},
      {false, now + 12 * 3600, "expires in 0d", true},
      {false, now + 7 * 86400, "expires in 7d", true},
      {false, now + 7 * 86400 - 1, "expires in 6d", true},
      {false, now, "expired", true},
      {false, now - 86400, "expired", true},
      {false, std::nullopt, "active", true},
  };
  for (const auto& c : cases) {
    // The fixture was created one minute before now; only revoked and expires_at vary between
    // cases.
    db::TokenInfo t{"ana", "p4", now - 60, c.expires_at, c.revoked, false};
    auto s = token_row_state(t, now);
    EXPECT_EQ(s.status, c.status) << c.revoked << " " << c.expires_at.value_or(-1);
    EXPECT_EQ(s.revocable, c.revocable) << c.status;
  }
}

// The create form preselects push; rows follow the input order; ages are truncated to the largest
// unit, so 7200 s shows "2h ago" and a last use 4000 s back shows "1h ago"; no game list reads
// "every game", a list is joined with commas; a revoked row gets an empty actions cell.
TEST(AdminTokens, ListBody) {
  const std::int64_t now = 1'700'000'000;
  std::vector<db::TokenInfo> tokens = {
      {"<script>&\"x\"", "admin", now - 7200, std::nullopt, false, true, 7, core::Role::admin},
      {"gone", "p4", now - 3 * 86400, now + 86400, true, false, 8, core::Role::push, std::nullopt, now - 4000},
      {"qa", "admin", now - 60, std::nullopt, false, false, 9, core::Role::read,
       std::vector<std::string>{"g1", "g<2"}, now - 120},
  };
  const std::string csrf = "<input type=hidden name=csrf value=\"c0ffee\">";
  // The name is escaped with esc in its cell, leaving the quotes raw, and with esc_attr in the
  // revoke-all form's hidden value; the single revoke form carries the numeric id instead.
  const std::string expected =
      "<h1>tokens</h1><form method=post action=/admin/tokens class=card>" + csrf +
      "<label for=name>name</label><input name=name id=name>"
      "<label for=role>role</label><select name=role id=role><option value=read>read</option>"
      "<option value=push selected>push</option><option value=admin>admin</option></select>"
      "<label for=games>games</label><input name=games id=games placeholder=\"every game\">"
      "<button>create token</button></form>"
      "<table><tr><th>name</th><th>source</th><th>role</th><th>status</th><th>created</th>"
      "<th>games</th><th>last used</th><th>actions</th></tr>"
      "<tr><td>&lt;script&gt;&amp;\"x\"</td><td>admin</td><td>admin</td><td>active</td><td>2h ago</td>"
      "<td>every game</td><td>never</td><td>"
      "<form method=post action=/admin/tokens/revoke-id>" + csrf + "<input type=hidden name=id value=7>"
      "<button class=danger>revoke</button></form>"
      "<form method=post action=/admin/tokens/revoke>" + csrf + "<input type=hidden name=name "
      "value=\"&lt;script&gt;&amp;&quot;x&quot;\"><button class=danger>revoke all</button></form></td></tr>"
      "<tr><td>gone</td><td>p4</td><td>push</td><td>revoked</td><td>3d ago</td><td>every game</td><td>1h ago</td>"
      "<td></td></tr>"
      "<tr><td>qa</td><td>admin</td><td>read</td><td>active</td><td>1m ago</td><td>g1,g&lt;2</td><td>2m ago</td><td>"
      "<form method=post action=/admin/tokens/revoke-id>" + csrf + "<input type=hidden name=id value=9>"
      "<button class=danger>revoke</button></form>"
      "<form method=post action=/admin/tokens/revoke>" + csrf + "<input type=hidden name=name "
      "value=\"qa\"><button class=danger>revoke all</button></form></td></tr>"
      "</table><p>revoking a name kills every token it holds, on all machines, immediately.</p>";
  EXPECT_EQ(squeeze(tokens_body(tokens, now, "c0ffee")), squeeze(expected));
}

// posted_grant resolves role and admin checkbox together: no role means push, the box alone means
// admin, an empty role string counts as none, and a box that disagrees with an explicit role is
// refused.
TEST(AdminTokens, PostedGrant) {
  using core::Role;
  const struct {
    std::optional<std::string> role, admin_box;
    std::string games;
    std::optional<Role> want;  // nothing: refused with error
    std::optional<std::vector<std::string>> want_games;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "", Role::push, std::nullopt, ""},
      {std::nullopt, "1", "", Role::admin, std::nullopt, ""},
      {"admin", "1", "", Role::admin, std::nullopt, ""},
      {"read", std::nullopt, " g2, g1  g2 ", Role::read, std::vector<std::string>{"g1", "g2"}, ""},
      {"", std::nullopt, "g1", Role::push, std::vector<std::string>{"g1"}, ""},
      {"read", "1", "", std::nullopt, std::nullopt, "the admin box and role read disagree"},
      {"root", std::nullopt, "", std::nullopt, std::nullopt, "role must be read, push or admin, not \"root\""},
      {"admin", std::nullopt, "g1", std::nullopt, std::nullopt, "an admin token cannot be limited to games"},
      {"push", std::nullopt, "g/1", std::nullopt, std::nullopt, "game \"g/1\": [A-Za-z0-9._-], 1-64 chars"},
  };
  for (const auto& c : cases) {
    // Games split on commas and white space and come back in sorted order with the duplicate
    // dropped, so " g2, g1  g2 " becomes g1,g2; an empty field yields no list, and an admin token
    // may not carry one.
    auto g = posted_grant(c.role, c.admin_box, c.games);
    // A case with no expected role must fail with exactly the listed message.
    if (!c.want) {
      ASSERT_FALSE(g.has_value()) << c.games;
      EXPECT_EQ(g.error(), c.error);
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(g->role, *c.want) << c.games;
    EXPECT_EQ(g->games, c.want_games) << c.games;
  }
}

// The token goes through attribute escaping, so a quote or '<' in it cannot end the value early.
TEST(AdminPage, FormTokenField) {
  EXPECT_EQ(csrf_field("0123abcd"), "<input type=hidden name=csrf value=\"0123abcd\">");
  EXPECT_EQ(csrf_field("a\"b<"), "<input type=hidden name=csrf value=\"a&quot;b&lt;\">");
}

// add_security_headers appends its four headers after any already set, in a fixed order, leaving
// earlier ones such as Set-Cookie in place.
TEST(AdminPage, SecurityHeaders) {
  auto r = err_page("x");
  r.headers.emplace_back("Set-Cookie", "kept");
  add_security_headers(r);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Set-Cookie", "kept"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  EXPECT_EQ(r.headers, want);
  // The policy allows no script, so the pages must not carry any.
  EXPECT_EQ(document("t", "u", "<p>x</p>").find("<script"), std::string::npos);
}

}  // namespace
