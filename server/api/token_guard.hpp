#pragma once
// The API's guards: a bearer token, found in the cache of recent lookups or looked up on a
// database worker, and what its role and games allow.

#include <memory>
#include <optional>
#include <string_view>

#include "core/access.hpp"
#include "server/app.hpp"
#include "server/http/router.hpp"

namespace server::api {

struct TokenGuards {
  // Admits a request with a valid "Bearer TOKEN" header and records its user and access; else
  // 401. A database failure is the server's: 500 with its text.
  http::Guard api;
  // Admits a request whose bearer token is a valid admin token, looked up every time; 401 for
  // none or an invalid one, 403 (the role refusal) for another role's.
  http::Guard admin;
};
// The two guards of one server. They share the token cache and the last-use writer, so a
// token's use is written at most once a minute whichever routes it reaches.
TokenGuards token_guards(std::shared_ptr<App> app);

// 403 "token role R may not METHOD ROUTE" unless the request's token has at least role needed.
std::optional<http::Response> refuse_role(const http::Request& req, core::Role needed);
// 403 "token not allowed for game G" unless the request's token may touch game.
std::optional<http::Response> refuse_game(const http::Request& req, std::string_view game);

}  // namespace server::api
