/*
 * Keeps admin sessions in admin_sessions keyed by the BLAKE3 digest of a random id, so each call
 * given an id hashes it before touching the table. session_admin and session_token append the same
 * kLiveSession tail, which rechecks session expiry and the token's role, revocation and expiry on
 * every call. session_csrf derives its form token from the id alone, without the database.
 */
#include "server/db/sessions.hpp"


#include "core/chunk_hash.hpp"
#include "server/db/random.hpp"

namespace db {

namespace {

// 32 random bytes give a session id of 64 hex digits.
constexpr std::size_t kSessionIdBytes = 32;
constexpr const char* kCsrfContext = "zelvo-server admin session form token";

}  // namespace

Result<std::string> create_session(Connection& c, std::int64_t token_id, std::int64_t lifetime_secs) {
  auto id = random_hex(kSessionIdBytes);
  if (!id) return std::unexpected(usage_error("OS randomness unavailable"));
  auto st = c.prepare(
      "INSERT INTO admin_sessions (id_hash, token_id, expires_at) VALUES (?1, ?2, unixepoch() + ?3)");
  if (!st) return std::unexpected(std::move(st.error()));
  // The look-ups below must hash the id the same way, or no session is ever found.
  st->bind_blob(1, core::blake3(*id)).bind_int64(2, token_id).bind_int64(3, lifetime_secs);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return std::move(*id);
}

// A session that has not expired, of an admin token that is still live: the one rule both
// look-ups below must share.
constexpr std::string_view kLiveSession =
    " FROM admin_sessions s JOIN tokens t ON t.id = s.token_id "
    "WHERE s.id_hash = ?1 AND s.expires_at > unixepoch() AND t.role = 'admin' AND t.is_admin <> 0 "
    "AND t.revoked_at IS NULL AND (t.expires_at IS NULL OR t.expires_at > unixepoch())";

std::optional<std::string> session_admin(Connection& c, std::string_view session_id) {
  // The token is checked on every request too, so revoking it ends its sessions at once.
  auto st = c.prepare(std::string("SELECT t.name").append(kLiveSession));
  // A prepare failure reads as no session, so the request goes unauthenticated rather than
  // failing.
  if (!st) return std::nullopt;
  st->bind_blob(1, core::blake3(session_id));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_text(0);
}

std::optional<std::int64_t> session_token(Connection& c, std::string_view session_id) {
  auto st = c.prepare(std::string("SELECT t.id").append(kLiveSession));
  if (!st) return std::nullopt;
  st->bind_blob(1, core::blake3(session_id));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

Result<bool> end_session(Connection& c, std::string_view session_id) {
  auto st = c.prepare("DELETE FROM admin_sessions WHERE id_hash = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, core::blake3(session_id));
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  // changes() counts the rows of the last statement on this connection, so it is read before
  // anything else runs on it.
  return c.changes() > 0;
}

Result<std::int64_t> prune_sessions(Connection& c) {
  auto st = c.prepare("DELETE FROM admin_sessions WHERE expires_at <= unixepoch()");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return c.changes();
}

std::string session_csrf(std::string_view session_id) {
  blake3_hasher h;
  // Derive-key mode with its own context, so this value differs from the id_hash digest the table
  // stores.
  blake3_hasher_init_derive_key(&h, kCsrfContext);
  blake3_hasher_update(&h, session_id.data(), session_id.size());
  core::Blake3Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return core::to_hex(out.data(), out.size());
}

}  // namespace db
