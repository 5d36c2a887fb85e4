#pragma once
// Token management pages: list every token, issue one (shown once), revoke a name.
// All three run behind the admin guard, so req.admin_user names the signed-in admin.

#include <expected>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/app.hpp"
#include "server/db/tokens.hpp"
#include "server/http/message.hpp"

namespace server::admin {

// Returns the status and action cells of one token row as shown at time now.
struct TokenRowState {
  std::string status;
  bool revocable;
};
TokenRowState token_row_state(const db::TokenInfo& t, std::int64_t now);

// Returns the body of the token list page for tokens as seen at time now, its forms
// carrying the session's form token csrf.
std::string tokens_body(const std::vector<db::TokenInfo>& tokens, std::int64_t now, std::string_view csrf);

// GET /admin/tokens: every token ever issued, with the creation form and revoke buttons.
boost::asio::awaitable<http::Response> tokens_page(App& app, http::Request& req);
// POST /admin/tokens: issues a never-expiring token of the posted role and games and shows its
// text this once.
boost::asio::awaitable<http::Response> create_token(App& app, http::Request& req);
// POST /admin/tokens/revoke: revokes every token of the posted name, then back to the list.
boost::asio::awaitable<http::Response> revoke_token(App& app, http::Request& req);
// POST /admin/tokens/revoke-id: revokes the one token with the posted id (and ends its admin
// sessions), then back to the list.
boost::asio::awaitable<http::Response> revoke_token_id(App& app, http::Request& req);

// The grant a creation form asks for (role select, the older admin box, games apart by commas
// or white space), or the text of the error page.
std::expected<db::Grant, std::string> posted_grant(const std::optional<std::string>& role,
                                                   const std::optional<std::string>& admin_box,
                                                   std::string_view games);

}  // namespace server::admin
