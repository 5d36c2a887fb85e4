#pragma once
// Perforce ticket login: a user without a token trades a valid Helix ticket for a
// seven-day access token. The p4 client runs on the blocking pool; the db lock is held
// only for the token insert.

#include <expected>
#include <string>
#include <string_view>

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// Lifetime of a token issued through Perforce.
inline constexpr std::int64_t kP4TokenSecs = 604800;

// POST /login/p4: checks user and ticket, asks p4 about the ticket, issues a "p4" token.
boost::asio::awaitable<http::Response> p4_login(App& app, http::Request& req);

// Returns true if ticket is 16-128 ASCII hex digits (either case).
bool is_helix_ticket(std::string_view ticket);

// Runs `PROGRAM -vnet.maxwait=10 -p PORT -u USER login -s` found on PATH, without a shell,
// stdio on /dev/null, the inherited environment plus P4PASSWD=ticket, and waits for it.
// Returns whether it exited with status 0, or "running PROGRAM: OS TEXT" if it could not run.
// Blocks; call it from the blocking pool.
std::expected<bool, std::string> p4_ticket_valid(const P4& p4, std::string_view user,
                                                 std::string_view ticket);

}  // namespace server::api
