#pragma once
// Checks every handler runs on client-supplied names, hashes and free texts before touching
// anything. The text checks are shared with the admin pages and the command line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/chunk_hash.hpp"
#include "server/http/message.hpp"

namespace server::api {

// Free texts are stored once and shown on every listing, so they are kept short.
inline constexpr std::size_t kMaxNoteBytes = 4096;
inline constexpr std::size_t kMaxDescriptionBytes = 4096;
inline constexpr std::size_t kMaxTokenNameBytes = 64;

// Returns nothing if value is 1-64 bytes of [A-Za-z0-9._-] other than "." and ".."; else 400
// "LABEL: [A-Za-z0-9._-], 1-64 chars".
std::optional<http::Response> check_name(std::string_view value, std::string_view label);

// Returns the hash, or 400 "bad hash \"TEXT\": REASON".
std::expected<core::ChunkHash, http::Response> parse_hash(std::string_view text);

// Returns why text cannot be stored under label: "LABEL: at most N bytes" when it is longer
// than max_bytes, "LABEL: no control characters" when it holds one (core::has_control_char:
// U+0000-U+001F, U+007F, U+0080-U+009F, U+202A-U+202E, U+2066-U+2069),
// "LABEL: not UTF-8 text" when it is not well-formed UTF-8;
// nothing when it can.
std::optional<std::string> text_problem(std::string_view text, std::string_view label, std::size_t max_bytes);

// Returns why name cannot name a token: "token name: 1-64 chars" or "token name: no control
// characters"; nothing when it can.
std::optional<std::string> token_name_problem(std::string_view name);

// text_problem as a 400 reply of the API.
std::optional<http::Response> check_text(std::string_view text, std::string_view label, std::size_t max_bytes);

}  // namespace server::api
