/*
 * Signs into the admin pages the way a browser would: posts the token as a form, takes the session
 * id from Set-Cookie, then reads the tokens page for the 64-hex-digit csrf field. Failed checks
 * are non-fatal gtest failures that leave the missing field empty.
 */
#include "admin_session.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace e2e {

// Returns the text between "zelvo_admin=" and the first ';', or to the end when there is none;
// "zelvo_admin=ab12; HttpOnly" gives "ab12", and any other cookie name gives "".
std::string admin_cookie_value(const std::string& set_cookie) {
  static const std::string kName = "zelvo_admin=";
  if (!set_cookie.starts_with(kName)) return "";
  return set_cookie.substr(kName.size(), set_cookie.find(';') - kName.size());
}

AdminSession admin_sign_in(const ServerProcess& server, const std::string& token) {
  return admin_sign_in(server.port(), token);
}

AdminSession admin_sign_in(std::uint16_t port, const std::string& token) {
  AdminSession s;
  auto r = http_request(port, "POST", "/admin/login", "token=" + form_encode(token),
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 303u) << r.body;
  EXPECT_EQ(r.header("location"), "/admin");
  s.id = admin_cookie_value(r.header("set-cookie"));
  EXPECT_FALSE(s.id.empty()) << r.header("set-cookie");
  // Without a session id the page fetch is skipped and csrf stays empty.
  if (s.id.empty()) return s;
  auto page = http_request(port, "GET", "/admin/tokens", "", s.cookie());
  std::smatch m;
  static const std::regex kField(R"re(<input type=hidden name=csrf value="([0-9a-f]{64})">)re");
  EXPECT_TRUE(std::regex_search(page.body, m, kField)) << page.status << " " << page.body;
  if (!m.empty()) s.csrf = m[1];
  return s;
}

}  // namespace e2e
