#pragma once
// Which address a request came from when proxies may stand in front. Pure functions.

#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/http/message.hpp"

namespace server::http {

// Returns a v4-mapped v6 address as the v4 address it maps (how a dual-stack listener sees
// IPv4 peers; trusted proxies are kept as IPv4), any other address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

// Returns the connection's peer (an IPv4-mapped IPv6 address as IPv4), unless that peer is one
// of the trusted proxies: then X-Forwarded-For is read from its end (the entry the nearest
// proxy added) past the entries that are trusted proxies themselves, and the first other
// entry is the client. Entries further left came from the client and are never believed; an
// entry that is not an address ends the walk at the proxy that passed it on.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer, const bhttp::fields& headers,
                                        const std::vector<boost::asio::ip::address>& trusted);

}  // namespace server::http
