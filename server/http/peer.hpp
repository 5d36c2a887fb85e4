#pragma once
// Who is at the other end of a connection: the socket's peer, or the client a trusted proxy
// in front of the server names. Pure functions.

#include <span>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

namespace server::http {

// Returns a v4-mapped v6 address as the v4 address it maps, any other address unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

// Returns the client a request comes from: the last X-Forwarded-For entry when peer is one of
// trusted (the address that proxy itself saw), else peer. A proxy that names no readable
// address is the client itself.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer, const boost::beast::http::fields& head,
                                        std::span<const boost::asio::ip::address> trusted);

}  // namespace server::http
