#pragma once
// Logging in: check a token with the server, or trade the user's Perforce ticket for one.

#include <optional>
#include <string>

#include "client/http.hpp"
#include "core/api.hpp"
#include "core/error.hpp"

namespace client {

// Returns the user name the server knows the connection's token by (GET /whoami).
core::Result<std::string> whoami(Http& http);

// Asks the `p4` program on PATH who is logged in (`p4 -ztag login -s`) and for that user's
// ticket (`p4 tickets`); with several tickets for the user, the one for P4PORT. The ticket is
// read from p4's output, never passed on a command line.
core::Result<core::P4LoginRequest> read_p4_ticket();

// Trades the ticket for an access token (POST /login/p4).
core::Result<core::LoginReply> login_p4(Http& http, const core::P4LoginRequest& request);

}  // namespace client
