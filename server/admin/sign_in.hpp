#pragma once
// Admin sign-in and sign-out. The zelvo_admin cookie holds an admin token and is the only
// credential: the server keeps no session and the guard checks the token on every request.

#include <string>
#include <string_view>

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// Returns the Set-Cookie value that signs a browser in with token.
std::string sign_in_cookie(std::string_view token);
// Returns the Set-Cookie value that removes the sign-in cookie.
std::string sign_out_cookie();

// GET /admin/login: the sign-in form, with the error line when the query carries `err`.
boost::asio::awaitable<http::Response> login_page(App& app, http::Request& req);
// POST /admin/login: sets the cookie for a valid admin token (trimmed) and logs the sign-in;
// anything else is sent back to the form with ?err=1.
boost::asio::awaitable<http::Response> login(App& app, http::Request& req);
// POST /admin/logout: removes the cookie if the request carried one; the token stays valid.
boost::asio::awaitable<http::Response> logout(App& app, http::Request& req);

}  // namespace server::admin
