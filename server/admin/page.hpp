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

// Returns a hidden input carrying value, escaped, in double quotes.
std::string hidden_field(std::string_view name, std::string_view value);

// Returns the body of a confirmation step: heading and text (finished markup), then a form
// that posts fields (finished markup) again to action with the session's form token and
// confirm=yes, a danger button worded button, extra_buttons (finished markup) and a cancel
// link to cancel. Destructive actions act only on a post that carries confirm.
std::string confirm_body(std::string_view heading, std::string_view text, std::string_view action,
                         std::string_view csrf, std::string_view fields, std::string_view button,
                         std::string_view cancel, std::string_view extra_buttons = {});

// The Content-Security-Policy of the admin pages: no script at all, inline style only,
// forms post only to this server, never framed.
extern const std::string_view kContentSecurityPolicy;
// Adds the headers every reply under /admin carries (policy, no framing, no sniffing, no
// caching: pages show token texts and session-bound forms).
void add_security_headers(http::Response& r);

}  // namespace server::admin
