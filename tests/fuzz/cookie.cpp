// Cookie header reading: the first line of the input is the cookie's name, every further line
// one Cookie header. A cookie found is always a piece of one of those headers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "server/http/cookies.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cookie fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view name = input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  boost::beast::http::fields headers;
  try {
    while (!rest.empty()) {
      auto end = rest.find('\n');
      headers.insert(boost::beast::http::field::cookie, rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  } catch (const std::exception&) {
    return 0;  // the header parser never produces such a value
  }

  auto found = server::http::find_cookie(headers, name);
  if (!found) return 0;
  bool inside = false;
  for (const auto& f : headers) {
    std::string_view v = f.value();
    if (found->data() >= v.data() && found->data() + found->size() <= v.data() + v.size()) inside = true;
  }
  require(inside, "cookie value is not part of any Cookie header");
  return 0;
}
