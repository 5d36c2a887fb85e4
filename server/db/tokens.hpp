#pragma once
// Access tokens: issue, identify, revoke and list. Each call runs on the caller's Connection
// under the caller's serialisation (see sqlite.hpp); the token text itself is never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/connection.hpp"

namespace db {

// Every token starts with this; 64 lower-case hex digits follow (67 characters in all).
inline constexpr std::string_view token_prefix = "zv_";

struct TokenInfo {
  std::string name;
  std::string source;
  std::int64_t created_at;
  std::optional<std::int64_t> expires_at;
  bool revoked;
  bool is_admin;
};

struct TokenIdent {
  std::string name;
  bool is_admin;
  std::int64_t id;  // the row's id, which admin sessions refer to
  std::optional<std::int64_t> expires_at;
};

// Issues a token (prefix of two lower-case letters + "_" + 64 hex from getrandom), stores its 32-byte BLAKE3.
Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, bool is_admin);
// Returns who holds this exact token text when it is neither revoked nor expired, nothing for
// any other text, or the database's error.
Result<std::optional<TokenIdent>> find_token(Connection& c, std::string_view token);
// find_token with a database error read as an unknown token (the admin sign-in's rule).
std::optional<TokenIdent> token_ident(Connection& c, std::string_view token);
// Revokes every unrevoked token of name; returns true if at least one was revoked.
Result<bool> revoke_token(Connection& c, std::string_view name);
// Returns every token ever issued, oldest first (ties in the database's order).
Result<std::vector<TokenInfo>> list_tokens(Connection& c);

}  // namespace db
