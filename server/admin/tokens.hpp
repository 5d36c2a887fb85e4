#pragma once
// Token management pages: list every token, issue one (shown once), revoke a name.
// All three run behind the admin guard, so req.admin_user names the signed-in admin.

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
// POST /admin/tokens: issues a never-expiring token and shows its text this once.
boost::asio::awaitable<http::Response> create_token(App& app, http::Request& req);
// POST /admin/tokens/revoke: revokes every token of the posted name, then back to the list.
boost::asio::awaitable<http::Response> revoke_token(App& app, http::Request& req);

}  // namespace server::admin
