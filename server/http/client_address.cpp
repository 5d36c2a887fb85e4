/*
 * Works out the client's address for a request: IPv4-mapped IPv6 addresses become plain IPv4, and
 * when the direct peer is a trusted proxy, the X-Forwarded-For entries are walked from the right,
 * past each trusted hop, to the first untrusted one.
 */
#include "server/http/client_address.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "server/http/white_space.hpp"

namespace server::http {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  // So one configured IPv4 proxy matches whether the socket reports ::ffff:a.b.c.d or a.b.c.d.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

ip::address client_address(const ip::address& peer, const bhttp::fields& headers, const std::vector<ip::address>& trusted) {
  auto is_trusted = [&](const ip::address& a) { return std::find(trusted.begin(), trusted.end(), a) != trusted.end(); };
  ip::address hop = unmapped(peer);
  if (!is_trusted(hop)) return hop;
  // Several headers read as one list, in order.
  std::vector<std::string_view> entries;
  for (auto [it, end] = headers.equal_range("X-Forwarded-For"); it != end; ++it) {
    std::string_view value = it->value();
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      entries.push_back(trim_ows(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // Right to left, since each proxy appends what it saw: with peer trusted and "C, P2", a trusted
  // P2 gives C, an untrusted P2 gives P2.
  for (auto e = entries.rbegin(); e != entries.rend() && is_trusted(hop); ++e) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(std::string(*e), ec);
    // An unparseable entry, such as an empty one between commas, stops the walk at the last
    // trusted hop.
    if (ec) break;
    hop = unmapped(a);
  }
  return hop;
}

}  // namespace server::http
