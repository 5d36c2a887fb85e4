#include "server/db/tokens.hpp"

#include <array>
#include <cstddef>


#include "core/chunk_hash.hpp"
#include "server/db/random.hpp"

namespace db {

Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, bool is_admin) {
  std::array<std::uint8_t, 32> secret{};
  if (!fill_random(secret)) {
    return std::unexpected(usage_error("OS randomness unavailable"));
  }
  std::string token(token_prefix);
  token += core::to_hex(secret.data(), secret.size());
  const core::Blake3Digest digest = core::blake3(token);

  auto st = c.prepare(
      "INSERT INTO tokens (name, token_hash, source, expires_at, is_admin) "
      "VALUES (?1, ?2, ?3, unixepoch() + ?4, ?5)");
  if (!st) return std::unexpected(std::move(st.error()));
  // A NULL lifetime makes the sum NULL: the token never expires.
  st->bind_text(1, name)
      .bind_blob(2, digest)
      .bind_text(3, source)
      .bind_opt_int64(4, lifetime_secs)
      .bind_bool(5, is_admin);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return token;
}

Result<std::optional<TokenIdent>> find_token(Connection& c, std::string_view token) {
  // Hashed exactly as presented: a trimmed or re-cased token is a different token.
  const core::Blake3Digest digest = core::blake3(token);
  auto st = c.prepare(
      "SELECT name, is_admin, id, expires_at FROM tokens WHERE token_hash = ?1 AND revoked_at IS NULL "
      "AND (expires_at IS NULL OR expires_at > unixepoch()) LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, digest);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<TokenIdent>();
  return TokenIdent{st->column_text(0), st->column_bool(1), st->column_int64(2), st->column_opt_int64(3)};
}

std::optional<TokenIdent> token_ident(Connection& c, std::string_view token) {
  auto found = find_token(c, token);
  return found ? std::move(*found) : std::nullopt;
}

Result<bool> revoke_token(Connection& c, std::string_view name) {
  if (matches_nothing(name)) return false;
  // Tokens revoked earlier keep their first revocation time.
  auto st = c.prepare(
      "UPDATE tokens SET revoked_at = unixepoch() WHERE name = ?1 AND revoked_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, name);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return c.changes() > 0;
}

Result<std::vector<TokenInfo>> list_tokens(Connection& c) {
  // Tokens of the same second in the order they were issued, on both engines.
  auto st = c.prepare(
      "SELECT name, source, created_at, expires_at, revoked_at IS NOT NULL, is_admin "
      "FROM tokens ORDER BY created_at, id");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<TokenInfo> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(TokenInfo{st->column_text(0), st->column_text(1), st->column_int64(2),
                            st->column_opt_int64(3), st->column_bool(4), st->column_bool(5)});
  }
  return out;
}

}  // namespace db
