/*
 * Reports cross-origin requests: Origin, with its scheme stripped, must equal Host apart from
 * letter case. Without Origin, Sec-Fetch-Site decides, and with neither header nothing is
 * reported.
 */
#include "server/http/origin.hpp"

#include <boost/beast/core/string.hpp>

#include "server/http/white_space.hpp"

namespace server::http {

bool cross_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                  std::optional<std::string_view> fetch_site) {
  if (origin) {
    std::string_view o = trim_ows(*origin);
    auto scheme_end = o.find("://");
    if (scheme_end == std::string_view::npos || !host) return true;  // "null", or nothing to compare with
    std::string_view authority = o.substr(scheme_end + 3);
    return authority.empty() || !boost::beast::iequals(authority, trim_ows(*host));
  }
  if (fetch_site) {
    std::string_view site = trim_ows(*fetch_site);
    return !boost::beast::iequals(site, "same-origin") && !boost::beast::iequals(site, "none");
  }
  return false;
}

}  // namespace server::http
