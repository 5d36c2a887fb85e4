#pragma once
// Access tokens: issue, identify, revoke, list and note their last use. Each call runs on the
// caller's Connection under the caller's serialisation (see sqlite.hpp); the token text itself
// is never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access.hpp"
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
  bool is_admin;  // role == admin
  std::int64_t id = 0;
  core::Role role = core::Role::push;
  std::optional<std::vector<std::string>> games{};  // nothing: every game
  std::optional<std::int64_t> last_used_at{};
};

struct TokenIdent {
  std::string name;
  bool is_admin;  // role == admin
  std::int64_t id;  // the row's id, which admin sessions refer to
  std::optional<std::int64_t> expires_at;
  core::Role role = core::Role::push;
  std::optional<std::vector<std::string>> games{};  // nothing: every game
};

// What a new token may do: its role and, when given, the only games it may touch.
struct Grant {
  core::Role role = core::Role::push;
  std::optional<std::vector<std::string>> games{};
};

// Issues a token (prefix of two lower-case letters + "_" + 64 hex from getrandom), stores its
// 32-byte BLAKE3. Games must be names without commas; repeats are dropped.
Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, const Grant& grant);
// The same with the two roles tokens had before there were others: admin, or push.
Result<std::string> create_token(Connection& c, std::string_view name, std::string_view source,
                                 std::optional<std::int64_t> lifetime_secs, bool is_admin);
// Returns who holds this exact token text when it is neither revoked nor expired, nothing for
// any other text, or the database's error.
Result<std::optional<TokenIdent>> find_token(Connection& c, std::string_view token);
// find_token with a database error read as an unknown token (the admin sign-in's rule).
std::optional<TokenIdent> token_ident(Connection& c, std::string_view token);
// Revokes every unrevoked token of name; returns true if at least one was revoked.
Result<bool> revoke_token(Connection& c, std::string_view name);
// Revokes the one token with this id and ends its admin sessions; returns its holder's name,
// or nothing when no unrevoked token has this id.
Result<std::optional<std::string>> revoke_token_id(Connection& c, std::int64_t id);
// Returns every token ever issued, oldest first (ties in the order they were issued).
Result<std::vector<TokenInfo>> list_tokens(Connection& c);
// Notes that the token was used now, unless its last noted use is less than a minute old (by
// the database's clock, so servers sharing it write at most once a minute between them);
// returns whether a row was written.
Result<bool> touch_token(Connection& c, std::int64_t id);

// The stored form of a games list ("a,b"), and back; nothing stands for every game.
std::optional<std::string> games_column(const std::optional<std::vector<std::string>>& games);
std::optional<std::vector<std::string>> games_from_column(const std::optional<std::string>& text);

}  // namespace db
