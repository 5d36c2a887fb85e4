#include "server/http/extract.hpp"

#include "core/format.hpp"

namespace server::http {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, Response> path_param(const Request& req, std::size_t i) {
  std::string decoded = percent_decode(req.params.at(i));
  if (!core::is_valid_utf8(decoded))
    return std::unexpected(text(400, "Invalid URL: Cannot parse `" + std::string(req.params.at(i)) +
                                         "` as a percent-encoded UTF-8 path segment"));
  return decoded;
}

}  // namespace server::http
