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
  auto r = page("a<b", "bo<ss", "<p>hi</p>");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  const std::string expected =
      "<!doctype html><html><head><meta charset=utf-8>"
      "<meta name=viewport content=\"width=device-width, initial-scale=1\">"
      "<title>a&lt;b \u2014 zelvo</title><style>" +
      std::string(kStyle) +
      "</style></head><body>"
      "<nav><span class=brand>zelvo admin</span>"
      "<a href=/admin>dashboard</a><a href=/admin/builds>builds</a><a href=/admin/tokens>tokens</a>"
      "<span class=who>bo&lt;ss<form method=post action=/admin/logout style=\"display:inline\">"
      "<button>sign out</button></form></span></nav>"
      "<p>hi</p></body></html>";
  EXPECT_EQ(squeeze(r.body), squeeze(expected));
}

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
  };
  // Read the sheet back rule by rule.
  std::vector<std::pair<std::string, std::string>> got;
  std::string sheet(kStyle);
  std::regex rule(R"(\s*([^{]+?)\s*\{\s*([^}]*?)\s*\})");
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), rule); it != std::sregex_iterator(); ++it)
    got.emplace_back((*it)[1], (*it)[2]);
  EXPECT_EQ(got, rules);
  EXPECT_EQ(std::regex_replace(sheet, rule, ""), "\n");  // nothing outside the rules
}

TEST(AdminPage, ErrorPageHasNoNavigation) {
  auto r = err_page("no active token for \"a<b\"");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(squeeze(r.body), squeeze(document("error", std::nullopt,
                                              "<h1>error</h1><p class=err>no active token for \"a&lt;b\"</p>"
                                              "<p><a href=/admin>back</a></p>")));
  EXPECT_EQ(r.body.find("<nav>"), std::string::npos);
  EXPECT_NE(r.body.find("<title>error \u2014 zelvo</title>"), std::string::npos);
}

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
    db::TokenInfo t{"ana", "p4", now - 60, c.expires_at, c.revoked, false};
    auto s = token_row_state(t, now);
    EXPECT_EQ(s.status, c.status) << c.revoked << " " << c.expires_at.value_or(-1);
    EXPECT_EQ(s.revocable, c.revocable) << c.status;
  }
}

TEST(AdminTokens, ListBody) {
  const std::int64_t now = 1'700'000'000;
  std::vector<db::TokenInfo> tokens = {
      {"<script>&\"x\"", "admin", now - 7200, std::nullopt, false, true},
      {"gone", "p4", now - 3 * 86400, now + 86400, true, false},
  };
  const std::string csrf = "<input type=hidden name=csrf value=\"c0ffee\">";
  const std::string expected =
      "<h1>tokens</h1><form method=post action=/admin/tokens class=card>" + csrf +
      "<label>name</label><input name=name>"
      "<label><input type=checkbox name=admin value=1> admin</label><button>create token</button></form>"
      "<table><tr><th>name</th><th>source</th><th>role</th><th>status</th><th>created</th><th></th></tr>"
      "<tr><td>&lt;script&gt;&amp;\"x\"</td><td>admin</td><td>admin</td><td>active</td><td>2h ago</td><td>"
      "<form method=post action=/admin/tokens/revoke>" + csrf + "<input type=hidden name=name "
      "value=\"&lt;script&gt;&amp;&quot;x&quot;\"><button class=danger>revoke all</button></form></td></tr>"
      "<tr><td>gone</td><td>p4</td><td></td><td>revoked</td><td>3d ago</td><td></td></tr>"
      "</table><p>revoking a name kills every token it holds, on all machines, immediately.</p>";
  EXPECT_EQ(squeeze(tokens_body(tokens, now, "c0ffee")), squeeze(expected));
}

TEST(AdminPage, FormTokenField) {
  EXPECT_EQ(csrf_field("0123abcd"), "<input type=hidden name=csrf value=\"0123abcd\">");
  EXPECT_EQ(csrf_field("a\"b<"), "<input type=hidden name=csrf value=\"a&quot;b&lt;\">");
}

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
