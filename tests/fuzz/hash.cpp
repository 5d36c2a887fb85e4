// Hash parsing: any text either parses to a hash whose text form is the input in lower case,
// or is refused with a reason.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chunk_hash.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "hash fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto h = core::ChunkHash::parse(input);
  if (!h) {
    require(!h.error().empty(), "rejection without a reason");
    return 0;
  }
  std::string lower(input);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  require(h->to_hex() == lower, "text form differs from the parsed input");
  auto again = core::ChunkHash::parse(h->to_hex());
  require(again && *again == *h, "text form does not parse back to the same hash");
  return 0;
}
