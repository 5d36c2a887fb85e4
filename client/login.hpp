#pragma once
// Logging in: check a token with the server, or trade the user's Perforce ticket for one.

#include <optional>
#include <string>

#include "client/http.hpp"
#include "core/api.hpp"
#include "core/error.hpp"

namespace client {

// Returns who the server knows the connection's token as, and what it may do (GET /whoami).
core::Result<core::Whoami> whoami(Http& http);
// "NAME (role R)" or "NAME (role R, games a,b)"; just NAME from a server that names no role.
std::string whoami_text(const core::Whoami& who);

// Asks the `p4` program on PATH who is logged in (`p4 -ztag login -s`) and for that user's
// ticket (`p4 tickets`); with several tickets for the user, the one for P4PORT. The ticket is
// read from p4's output, never passed on a command line.
core::Result<core::P4LoginRequest> read_p4_ticket();

// Trades the ticket for an access token (POST /login/p4).
core::Result<core::LoginReply> login_p4(Http& http, const core::P4LoginRequest& request);

}  // namespace client
