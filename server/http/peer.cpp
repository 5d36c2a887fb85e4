/*
 * Finds a request's client address. This is normally the socket peer, converted from v4-mapped v6
 * to v4. When that peer is in the trusted list, the last X-Forwarded-For entry names the client
 * instead.
 */
#include "server/http/peer.hpp"

#include <algorithm>
#include <string_view>

namespace server::http {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

ip::address client_address(const ip::address& peer, const boost::beast::http::fields& head,
                            std::span<const ip::address> trusted) {
  const ip::address from = unmapped(peer);
  if (std::find(trusted.begin(), trusted.end(), from) == trusted.end()) return from;
  // Only the entry the proxy appended is its own word; earlier ones are the client's.
  std::string_view last;
  for (auto [it, end] = head.equal_range("X-Forwarded-For"); it != end; ++it) {
    std::string_view v = it->value();
    auto comma = v.rfind(',');
    last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  }
  boost::system::error_code ec;
  auto named = ip::make_address(trimmed(last), ec);
  // An absent or unparsable entry leaves the proxy's own address as the answer.
  return ec ? from : unmapped(named);
}

}  // namespace server::http
