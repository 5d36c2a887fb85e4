#pragma once
// Signing a test in to the admin pages as a browser would: the session cookie from the
// sign-in reply and the form token its pages carry.

#include <map>
#include <string>

#include "server_process.hpp"

namespace e2e {

struct AdminSession {
  std::string id;    // the zelvo_admin cookie's value
  std::string csrf;  // the form token of the session's pages
  // The Cookie header that presents the session.
  std::map<std::string, std::string> cookie() const { return {{"Cookie", "zelvo_admin=" + id}}; }
};

// Signs in with token through POST /admin/login and reads the form token from the tokens
// page. A failed sign-in is a failed assertion of the running test and gives empty fields.
AdminSession admin_sign_in(const ServerProcess& server, const std::string& token);
// The same through whatever serves 127.0.0.1:port (a load balancer in front of servers).
AdminSession admin_sign_in(std::uint16_t port, const std::string& token);

// Returns the zelvo_admin value a Set-Cookie header sets ("" when it sets another cookie).
std::string admin_cookie_value(const std::string& set_cookie);

}  // namespace e2e
