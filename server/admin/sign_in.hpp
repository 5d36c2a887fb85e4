#pragma once
// Admin sign-in and sign-out. Signing in with an admin token starts a session; the
// zelvo_admin cookie holds the session's random id, never the token. The guard checks the
// session and its token on every request, so revoking the token, the session's expiry or
// signing out ends it at the next request.

#include <string>
#include <string_view>

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// Returns the Set-Cookie value that signs a browser in with session_id.
std::string sign_in_cookie(std::string_view session_id, bool secure);
// Returns the Set-Cookie value that removes the sign-in cookie.
std::string sign_out_cookie(bool secure);

// True when the cookie must be Secure: always with secure_cookies, else when a trusted proxy
// reports that the request came over TLS (X-Forwarded-Proto: https, from a trusted peer only).
bool secure_cookie(const http::Request& req, const AdminOptions& opts);

// GET /admin/login: the sign-in form, with the error line when the query carries `err`.
boost::asio::awaitable<http::Response> login_page(App& app, http::Request& req);
// POST /admin/login: starts a session for a valid admin token (trimmed), sets its cookie and
// logs the sign-in; prunes expired sessions; anything else is sent back with ?err=1.
boost::asio::awaitable<http::Response> login(App& app, http::Request& req);
// POST /admin/logout: ends the cookie's session and removes the cookie if the request
// carried one; the token stays valid.
boost::asio::awaitable<http::Response> logout(App& app, http::Request& req);

}  // namespace server::admin
