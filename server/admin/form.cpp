/*
 * Parses a guarded admin post into the caller's fields plus csrf, then checks that token against
 * the session's, returning the refusing reply or nullopt.
 */
#include "server/admin/form.hpp"

#include <string>

#include "server/http/extract.hpp"

namespace server::admin {

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Accumulating differences instead of returning at the first mismatch keeps the time independent
  // of where the strings differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

boost::asio::awaitable<std::optional<http::Response>> read_form(http::Request& req, const core::FormReader& form) {
  auto raw = co_await http::form_body(req);
  if (!raw) co_return std::move(raw.error());
  std::optional<std::string> csrf;
  // A copy, so the caller's reader never gains the csrf field.
  core::FormReader with_csrf = form;
  with_csrf.optional("csrf", csrf);
  if (auto ok = with_csrf.read(*raw); !ok) co_return http::form_rejection(ok.error());
  // The guard set the session's token; an empty one would match an empty field.
  if (!csrf || req.admin_csrf.empty() || !same_secret(*csrf, req.admin_csrf)) co_return http::text(403, kBadCsrf);
  co_return std::nullopt;
}

}  // namespace server::admin
