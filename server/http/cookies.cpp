/*
 * Scans every Cookie header as ';'-separated name=value pairs, trimming optional whitespace.
 * Returns the first value whose name matches exactly, with surrounding quotes removed. Pairs
 * without '=' are skipped. The view points into the header storage.
 */
#include "server/http/cookies.hpp"

#include "server/http/white_space.hpp"

namespace server::http {

std::optional<std::string_view> find_cookie(const boost::beast::http::fields& headers, std::string_view name) {
  auto [first, last] = headers.equal_range(boost::beast::http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = trim_ows(rest.substr(0, semi));
      // After the last pair rest becomes empty, ending the loop.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_ows(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim_ows(pair.substr(eq + 1));
      // A value may be sent in double quotes; the credential is what is inside them.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace server::http
