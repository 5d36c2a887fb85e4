// Telling cross-origin browser requests from same-origin ones by Origin, Host and Sec-Fetch-Site.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/origin.hpp"

namespace {

using server::http::cross_origin;
using Header = std::optional<std::string_view>;

TEST(HttpOrigin, Table) {
  struct Case {
    Header origin, host, fetch_site;
    bool cross;
  };
  const std::vector<Case> cases = {
      // Neither header: not a browser, or one too old to tell.
      {std::nullopt, "zelvo.example", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, false},
      // Origin against Host.
      {"https://zelvo.example", "zelvo.example", std::nullopt, false},
      {"http://127.0.0.1:7770", "127.0.0.1:7770", std::nullopt, false},
      {"HTTPS://Zelvo.Example", "zelvo.EXAMPLE", std::nullopt, false},
      {"http://[::1]:7770", "[::1]:7770", std::nullopt, false},
      {"http://127.0.0.1:7771", "127.0.0.1:7770", std::nullopt, true},  // another port
      {"https://evil.zelvo.example", "zelvo.example", std::nullopt, true},  // a sibling subdomain
      {"https://zelvo.example.evil", "zelvo.example", std::nullopt, true},
      {"https://zelvo.example", "zelvo.example:443", std::nullopt, true},
      {"null", "zelvo.example", std::nullopt, true},
      {"https://zelvo.example", std::nullopt, std::nullopt, true},
      {"https://", "zelvo.example", std::nullopt, true},
      {"zelvo.example", "zelvo.example", std::nullopt, true},
      // Origin decides even when Sec-Fetch-Site says otherwise.
      {"https://zelvo.example", "zelvo.example", "cross-site", false},
      {"https://evil.example", "zelvo.example", "same-origin", true},
      // Without Origin, Sec-Fetch-Site.
      {std::nullopt, "zelvo.example", "same-origin", false},
      {std::nullopt, "zelvo.example", "none", false},
      {std::nullopt, "zelvo.example", "Same-Origin", false},
      {std::nullopt, "zelvo.example", "same-site", true},
      {std::nullopt, "zelvo.example", "cross-site", true},
      {std::nullopt, "zelvo.example", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cross_origin(c.origin, c.host, c.fetch_site), c.cross)
        << c.origin.value_or("(none)") << " | " << c.host.value_or("(none)") << " | "
        << c.fetch_site.value_or("(none)");
}

}  // namespace
