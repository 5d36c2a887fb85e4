#pragma once
// Reading the Cookie request header. Pure functions.

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace server::http {

// Returns the value of the first cookie called name across all Cookie headers, if any.
std::optional<std::string_view> find_cookie(const boost::beast::http::fields& headers, std::string_view name);

}  // namespace server::http
