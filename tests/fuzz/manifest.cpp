// Manifest decoding: never crashes on any input, and whatever it accepts is canonical —
// re-encoding gives back the same bytes, and every path is one a client may write to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/manifest.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "manifest fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = core::from_bytes(input);
  if (!m) {
    require(!m.error().message.empty(), "rejection without a reason");
    return 0;
  }
  require(core::to_bytes(*m) == input, "re-encoding an accepted manifest changed its bytes");
  std::uint64_t chunks = 0;
  for (const auto& f : m->files) {
    require(core::is_safe_path(f.path), "accepted an unsafe path");
    chunks += f.chunks.size();
  }
  auto fig = core::figures(*m);
  require(fig.files == m->files.size(), "file count differs from the entries");
  require(fig.chunks <= chunks, "more distinct chunks than chunk entries");
  return 0;
}
