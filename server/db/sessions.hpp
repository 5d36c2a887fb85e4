#pragma once
// Admin browser sessions: start, identify, end, prune. A session belongs to the admin token
// that signed in and lives until its own expiry, its token's revocation or expiry, or
// sign-out. The session id itself is never stored, only its BLAKE3 digest. Each call runs on
// the caller's Connection under the caller's serialisation (see sqlite.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/connection.hpp"

namespace db {

// Starts a session for the token with row id token_id, ending lifetime_secs from now by the
// database clock. Returns the new session id (64 lower-case hex digits from getrandom).
Result<std::string> create_session(Connection& c, std::int64_t token_id, std::int64_t lifetime_secs);

// Returns the name of the admin behind this exact session id, when the session has not
// expired and its token is still an unrevoked, unexpired admin token. Any database error
// reads as an unknown session.
std::optional<std::string> session_admin(Connection& c, std::string_view session_id);

// Returns the row id of the admin token behind a live session, as session_admin judges it.
std::optional<std::int64_t> session_token(Connection& c, std::string_view session_id);
// Deletes the session; returns true if there was one.
Result<bool> end_session(Connection& c, std::string_view session_id);

// Deletes every expired session; returns how many went.
Result<std::int64_t> prune_sessions(Connection& c);

// Returns the form token that proves a post comes from a page of this session: a BLAKE3
// key derivation from the session id, as 64 hex digits. It is never stored, and differs
// from the stored digest, so the database alone cannot forge it.
std::string session_csrf(std::string_view session_id);

}  // namespace db
