/*
 * Issues, looks up, revokes, lists and timestamps access tokens in the tokens table. create_token
 * builds the token text from 32 random bytes, stores only its BLAKE3 digest and returns the text
 * once; find_token hashes presented text the same way to find the row. The role is stored twice,
 * as role text and as the is_admin flag, and role_column reconciles the two on every read. Game
 * limits are stored as one comma-joined column through games_column and games_from_column.
 */
#include "server/db/tokens.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/chunk_hash.hpp"
#include "server/db/random.hpp"

namespace db {

// Sorts the list and drops repeats so equal sets store equal text; for example, {"b","a","b"}
// becomes "a,b". An absent list stays absent.
std::optional<std::string> games_column(const std::optional<std::vector<std::string>>& games) {
  if (!games) return std::nullopt;
  std::vector<std::string> sorted = *games;
  std::ranges::sort(sorted);
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (const auto& g : sorted) {
    if (!out.empty()) out += ',';
    out += g;
  }
  return out;
}

// Splits on commas, skipping empty pieces, then sorts. For example, "b,,a" gives {"a","b"}, and ""
// gives an empty list rather than nothing.
std::optional<std::vector<std::string>> games_from_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (comma != 0) out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::ranges::sort(out);
  return out;
}

namespace {

// A role column this binary does not know grants nothing beyond reading. The older admin
// flag must agree for admin (both are written together): a row demoted through either is not one.
core::Role role_column(const Statement& st, int role_col, int admin_col) {
  // Example: role text "admin" with is_admin false reads as push, and an unparsable role reads as
  // read.
  const core::Role role = core::parse_role(st.column_text(role_col)).value_or(core::Role::read);
  if (role == core::Role::admin && !st.column_bool(admin_col)) return core::Role::push;
  return role;
}

}  // namespace

Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, const Grant& grant) {
  if (grant.games) {
    // An empty list would read back as a token for every game.
    if (grant.games->empty()) return std::unexpected(usage_error("a token limited to games needs at least one game"));
    // Commas are rejected because games_column joins on them, and games_from_column would drop an
    // empty name.
    for (const auto& g : *grant.games)
      if (g.empty() || g.find(',') != std::string::npos)
        return std::unexpected(usage_error("game names of a token may not be empty or hold a comma"));
  }
  // 32 random bytes give 64 hex digits after token_prefix. Without OS randomness no token is
  // issued.
  std::array<std::uint8_t, 32> secret{};
  if (!fill_random(secret)) {
    return std::unexpected(usage_error("OS randomness unavailable"));
  }
  std::string token(token_prefix);
  token += core::to_hex(secret.data(), secret.size());
  // Only this digest is stored, so the returned text cannot be recovered from the row.
  const core::Blake3Digest digest = core::blake3(token);

  auto st = c.prepare(
      "INSERT INTO tokens (name, token_hash, source, expires_at, is_admin, role, games) "
      "VALUES (?1, ?2, ?3, unixepoch() + ?4, ?5, ?6, ?7)");
  if (!st) return std::unexpected(std::move(st.error()));
  // A NULL lifetime makes the sum NULL: the token never expires.
  const auto games = games_column(grant.games);
  // is_admin and role are both written from grant.role, which role_column relies on when reading
  // them back.
  st->bind_text(1, name)
      .bind_blob(2, digest)
      .bind_text(3, source)
      .bind_opt_int64(4, lifetime_secs)
      .bind_bool(5, grant.role == core::Role::admin)
      .bind_text(6, core::role_name(grant.role))
      .bind_opt_text(7, games);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  return token;
}

Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, bool is_admin) {
  return create_token(c, name, source, lifetime_secs, Grant{is_admin ? core::Role::admin : core::Role::push, {}});
}

Result<std::optional<TokenIdent>> find_token(Connection& c, std::string_view token) {
  // Hashed exactly as presented: a trimmed or re-cased token is a different token.
  const core::Blake3Digest digest = core::blake3(token);
  // expires_at > unixepoch() treats a token as expired from its expiry second on: a token with
  // expires_at 1000 is rejected at 1000.
  auto st = c.prepare(
      "SELECT name, role, id, expires_at, games, is_admin FROM tokens WHERE token_hash = ?1 AND revoked_at IS NULL "
      "AND (expires_at IS NULL OR expires_at > unixepoch()) LIMIT 1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_blob(1, digest);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<TokenIdent>();
  const core::Role role = role_column(*st, 1, 5);
  // is_admin comes from the reconciled role, not from the stored flag directly.
  return TokenIdent{st->column_text(0), role == core::Role::admin, st->column_int64(2), st->column_opt_int64(3),
                    role, games_from_column(st->column_opt_text(4))};
}

std::optional<TokenIdent> token_ident(Connection& c, std::string_view token) {
  auto found = find_token(c, token);
  // A database error and an unknown token both become nothing.
  return found ? std::move(*found) : std::nullopt;
}

Result<bool> revoke_token(Connection& c, std::string_view name) {
  // Returns false without a query when matches_nothing(name) holds.
  if (matches_nothing(name)) return false;
  // Tokens revoked earlier keep their first revocation time.
  auto st = c.prepare(
      "UPDATE tokens SET revoked_at = unixepoch() WHERE name = ?1 AND revoked_at IS NULL");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_text(1, name);
  if (auto done = st->run(); !done) return std::unexpected(std::move(done.error()));
  // Several tokens can share a name, so one call may revoke more than one.
  return c.changes() > 0;
}

Result<std::optional<std::string>> revoke_token_id(Connection& c, std::int64_t id) {
  // The revocation and the deletion of admin sessions run in one transaction.
  return in_transaction(c, [id](Connection& tx) -> Result<std::optional<std::string>> {
    auto st = tx.prepare("UPDATE tokens SET revoked_at = unixepoch() WHERE id = ?1 AND revoked_at IS NULL RETURNING name");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_int64(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row means the id is unknown or already revoked; no sessions are deleted then.
    if (!*row) return std::optional<std::string>();
    std::string name = st->column_text(0);
    if (auto rest = st->run(); !rest) return std::unexpected(std::move(rest.error()));
    // The sessions die with the token anyway (every page checks it); deleting them says so.
    auto end = tx.prepare("DELETE FROM admin_sessions WHERE token_id = ?1");
    if (!end) return std::unexpected(std::move(end.error()));
    if (auto done = end->bind_int64(1, id).run(); !done) return std::unexpected(std::move(done.error()));
    return std::optional<std::string>(std::move(name));
  });
}

Result<std::vector<TokenInfo>> list_tokens(Connection& c) {
  // Tokens of the same second in the order they were issued, on both engines.
  auto st = c.prepare(
      "SELECT name, source, created_at, expires_at, revoked_at IS NOT NULL, role, id, games, last_used_at, is_admin "
      "FROM tokens ORDER BY created_at, id");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<TokenInfo> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const core::Role role = role_column(*st, 5, 9);
    out.push_back(TokenInfo{st->column_text(0), st->column_text(1), st->column_int64(2), st->column_opt_int64(3),
                            st->column_bool(4), role == core::Role::admin, st->column_int64(6), role,
                            games_from_column(st->column_opt_text(7)), st->column_opt_int64(8)});
  }
  return out;
}

Result<bool> touch_token(Connection& c, std::int64_t id) {
  auto st = c.prepare(
      "UPDATE tokens SET last_used_at = unixepoch() WHERE id = ?1 "
      "AND (last_used_at IS NULL OR last_used_at <= unixepoch() - 60)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->bind_int64(1, id).run(); !done) return std::unexpected(std::move(done.error()));
  return c.changes() > 0;
}

}  // namespace db
