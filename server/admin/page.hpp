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

// Returns the hidden field that carries the session's form token; the first thing inside
// every form that posts to a guarded route.
std::string csrf_field(std::string_view csrf);

// The Content-Security-Policy of the admin pages: no script at all, inline style only,
// forms post only to this server, never framed.
extern const std::string_view kContentSecurityPolicy;
// Adds the headers every reply under /admin carries (policy, no framing, no sniffing, no
// caching: pages show token texts and session-bound forms).
void add_security_headers(http::Response& r);

}  // namespace server::admin
