#pragma once
// Reading the form of a post to a guarded admin route, with its form token checked against
// the signed-in session's.

#include <optional>
#include <string_view>

#include "core/api.hpp"
#include "server/http/message.hpp"

namespace server::admin {

inline constexpr const char* kBadCsrf = "missing or invalid csrf token";

// Reads the body into the fields declared on form, plus the `csrf` field. Returns the reply
// that ends the request instead: the form reader's refusals (415, 413, 422), then 403
// "missing or invalid csrf token" when `csrf` is absent or not req.admin_csrf. Nothing has
// been changed when a reply comes back.
boost::asio::awaitable<std::optional<http::Response>> read_form(http::Request& req,
                                                                const core::FormReader& form);

// Compares two secrets in time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace server::admin
