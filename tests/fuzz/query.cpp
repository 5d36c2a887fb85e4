// Query strings: every record the server reads from a URL takes any bytes without crashing,
// and a refusal always says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/api.hpp"
#include "core/format.hpp"
#include "server/api/query_records.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "query fuzz: %s\n", what);
  std::abort();
}

template <class T>
void read_one(std::string_view raw) {
  auto r = core::read_query<T>(raw);
  if (!r) require(!r.error().empty(), "rejection without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  read_one<core::BuildFilter>(raw);
  read_one<server::StreamKey>(raw);
  read_one<server::StreamHistoryKey>(raw);
  read_one<server::EventsQuery>(raw);
  read_one<server::StreamsFilter>(raw);

  // Decoded values reach names, messages and SQL parameters: they must be valid UTF-8.
  auto meta = core::read_query<core::BuildMeta>(raw);
  if (meta) {
    require(core::is_valid_utf8(meta->game) && core::is_valid_utf8(meta->platform), "decoded a non-UTF-8 value");
    for (const auto* v : {&meta->version, &meta->rev, &meta->config})
      require(!*v || core::is_valid_utf8(**v), "decoded a non-UTF-8 value");
  } else {
    require(!meta.error().empty(), "rejection without a reason");
  }
  return 0;
}
