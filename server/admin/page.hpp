#pragma once
// The frame every admin page shares: escaping, the document skeleton with its navigation
// bar and inline style sheet, and the error page. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.hpp"

namespace server::admin {

// The inline style sheet of every page.
extern const std::string_view kStyle;

// Returns s escaped for element content: & < > become entities, quotes stay.
std::string esc(std::string_view s);
// Returns s escaped for a double-quoted attribute value: & < > " become entities.
std::string esc_attr(std::string_view s);

// Returns the whole document: head with escaped title and style, the navigation bar when a
// user is given, then body unchanged.
std::string document(std::string_view title, std::optional<std::string_view> user, std::string_view body);
// Returns the page as a 200 HTML reply.
http::Response page(std::string_view title, std::optional<std::string_view> user, std::string_view body);
// Returns the error page (no navigation bar) with the escaped message, status 400.
http::Response err_page(std::string_view message);

}  // namespace server::admin
