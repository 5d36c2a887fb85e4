#pragma once
// PostgreSQL's TokenWatch: a connection of its own LISTENs on the channel the tokens table's
// trigger notifies at every commit that changes it.

#include <memory>
#include <string>

#include "server/db/token_watch.hpp"

namespace db {

// The channel migration 2's trigger notifies.
inline constexpr const char* kTokensChannel = "zelvo_tokens";

std::unique_ptr<TokenWatch> watch_postgres_tokens(std::string url);

}  // namespace db
