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

std::optional<std::string> text_problem(std::string_view text, std::string_view label, std::size_t max_bytes) {
  if (text.size() > max_bytes) return std::string(label) + ": at most " + std::to_string(max_bytes) + " bytes";
  // A line feed or tab forges rows wherever the text is printed in lines and columns; C1
  // controls and bidirectional overrides make it show as other text than it is.
  if (core::has_control_char(text)) return std::string(label) + ": no control characters";
  // Every engine keeps text as UTF-8 (PostgreSQL refuses anything else), and every reader
  // shows it as such.
  if (!core::is_valid_utf8(text)) return std::string(label) + ": not UTF-8 text";
  return std::nullopt;
}

std::optional<std::string> token_name_problem(std::string_view name) {
  if (name.empty() || name.size() > kMaxTokenNameBytes) return std::string("token name: 1-64 chars");
  return text_problem(name, "token name", kMaxTokenNameBytes);
}

std::optional<http::Response> check_text(std::string_view text, std::string_view label, std::size_t max_bytes) {
  if (auto problem = text_problem(text, label, max_bytes)) return http::text(400, std::move(*problem));
  return std::nullopt;
}

}  // namespace server::api
