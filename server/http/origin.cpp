#include "server/http/origin.hpp"

#include <boost/beast/core/string.hpp>

namespace server::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool cross_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                  std::optional<std::string_view> fetch_site) {
  if (origin) {
    std::string_view o = trim(*origin);
    auto scheme_end = o.find("://");
    if (scheme_end == std::string_view::npos || !host) return true;  // "null", or nothing to compare with
    std::string_view authority = o.substr(scheme_end + 3);
    return authority.empty() || !boost::beast::iequals(authority, trim(*host));
  }
  if (fetch_site) {
    std::string_view site = trim(*fetch_site);
    return !boost::beast::iequals(site, "same-origin") && !boost::beast::iequals(site, "none");
  }
  return false;
}

}  // namespace server::http
