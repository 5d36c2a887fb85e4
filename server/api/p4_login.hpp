#pragma once
// Perforce ticket login: a user without a token trades a valid Helix ticket for a
// seven-day access token. The p4 client runs as a child in a process group of its own, with
// an environment and working directory of its own; at most kMaxP4Logins run at once, each
// for at most the configured time, and a client that goes away takes its child with it.
// Waiting for the child holds no thread; the db lock is held only for the token insert.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app.hpp"
#include "server/http/message.hpp"

namespace server::api {

// Lifetime of a token issued through Perforce.
inline constexpr std::int64_t kP4TokenSecs = 604800;
// Ticket checks running at once; one more is refused with 503.
inline constexpr unsigned kMaxP4Logins = 16;

// Reply to a client past App::p4_attempts, with Retry-After.
inline constexpr std::string_view kTooManyP4Logins = "too many login attempts, retry later";

// POST /login/p4: checks user and ticket, asks p4 about the ticket, issues a "p4" token.
// Each client address (http::client_address) may have App::p4_attempts tickets checked; past
// that, 429 with Retry-After.
// Runs `PROGRAM -vnet.maxwait=10 -p PORT -u USER login -s` found on PATH, without a shell,
// stdio on /dev/null, in "/", with an environment of only the server's PATH (and P4TRUST and
// P4CHARSET when the server has them), a private empty HOME, P4TICKETS and P4ENVIRO naming
// empty files, and P4PASSWD the ticket: no ticket file or .p4config of the server's can vouch
// for a user.
boost::asio::awaitable<http::Response> p4_login(App& app, http::Request& req);

// Returns true if ticket is 16-128 ASCII hex digits (either case).
bool is_helix_ticket(std::string_view ticket);

}  // namespace server::api
