#pragma once
// Telling a browser's cross-site request from a same-site one by the headers the browser
// itself sets and a page cannot forge. Pure functions.

#include <optional>
#include <string_view>

namespace server::http {

// Returns true when the browser reports another origin than the request's own: an Origin
// header whose host[:port] differs from the Host header (letter case aside; "null" and an
// Origin without Host count as different), or, without Origin, a Sec-Fetch-Site other than
// "same-origin" or "none". A request carrying neither header (not from a browser, or from one
// too old to send them) is not reported.
bool cross_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                  std::optional<std::string_view> fetch_site);

}  // namespace server::http
