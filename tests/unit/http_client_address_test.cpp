// The client address of a request, through trusted proxies or not.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/client_address.hpp"

namespace {

namespace ip = boost::asio::ip;

TEST(ClientAddress, ForwardedForIsBelievedOnlyAsFarAsTrustedProxiesReach) {
  const std::vector<ip::address> trusted = {ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2"),
                                            ip::make_address("fd00::1")};
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;  // one X-Forwarded-For header each
    std::string client;
  };
  const Case cases[] = {
      {"192.0.2.9", {}, "192.0.2.9"},
      {"192.0.2.9", {"203.0.113.5"}, "192.0.2.9"},  // not a proxy: the header means nothing
      {"::ffff:192.0.2.9", {}, "192.0.2.9"},
      {"10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"::ffff:10.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"10.0.0.1", {" 198.51.100.1 ,203.0.113.5 "}, "203.0.113.5"},  // the left one is the client's own claim
      {"10.0.0.1", {"203.0.113.5, 10.0.0.2"}, "203.0.113.5"},       // through two proxies
      {"10.0.0.1", {"203.0.113.5", "10.0.0.2"}, "203.0.113.5"},     // the same in two headers
      {"10.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
      {"fd00::1", {"::ffff:203.0.113.5"}, "203.0.113.5"},
      {"10.0.0.1", {}, "10.0.0.1"},                                   // the proxy's own request
      {"10.0.0.1", {"203.0.113.5, unknown"}, "10.0.0.1"},            // not an address: stop at the proxy
      {"10.0.0.1", {"unknown, 10.0.0.2"}, "10.0.0.2"},
      {"10.0.0.1", {""}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    for (const auto& v : c.forwarded) headers.insert("X-Forwarded-For", v);
    EXPECT_EQ(server::http::client_address(ip::make_address(c.peer), headers, trusted), ip::make_address(c.client))
        << c.peer << " / " << (c.forwarded.empty() ? "-" : c.forwarded.back());
  }
}

}  // namespace
