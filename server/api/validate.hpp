#pragma once
// Checks every handler runs on client-supplied names and hashes before touching anything.

#include <optional>
#include <string_view>

#include "core/chunk_hash.hpp"
#include "server/http/message.hpp"

namespace server::api {

// Returns nothing if value is 1-64 bytes of [A-Za-z0-9._-] other than "." and ".."; else 400
// "LABEL: [A-Za-z0-9._-], 1-64 chars".
std::optional<http::Response> check_name(std::string_view value, std::string_view label);

// Returns the hash, or 400 "bad hash \"TEXT\": REASON".
std::expected<core::ChunkHash, http::Response> parse_hash(std::string_view text);

}  // namespace server::api
