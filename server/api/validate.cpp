#include "server/api/validate.hpp"

#include <algorithm>
#include <string>

#include "core/format.hpp"

namespace server::api {

std::optional<http::Response> check_name(std::string_view value, std::string_view label) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  // "." and ".." pass the character test but name a directory in every path they end up in.
  if (!value.empty() && value.size() <= 64 && value != "." && value != ".." &&
      std::all_of(value.begin(), value.end(), allowed))
    return std::nullopt;
  return http::text(400, std::string(label) + ": [A-Za-z0-9._-], 1-64 chars");
}

std::expected<core::ChunkHash, http::Response> parse_hash(std::string_view text) {
  auto h = core::ChunkHash::parse(text);
  if (!h) return std::unexpected(http::text(400, "bad hash " + core::quote(text) + ": " + h.error()));
  return *h;
}

}  // namespace server::api
