// JSON request bodies: all four records take any bytes without crashing (deep nesting
// included), and every refusal says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/api.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "json body fuzz: %s\n", what);
  std::abort();
}

template <class T>
void read_one(std::string_view json) {
  auto r = core::read_body<T>(json);
  if (!r) require(!r.error().message.empty(), "rejection without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  read_one<core::FlagBuild>(json);
  read_one<core::SetStream>(json);
  read_one<core::DescribeStream>(json);
  read_one<core::P4LoginRequest>(json);
  return 0;
}
