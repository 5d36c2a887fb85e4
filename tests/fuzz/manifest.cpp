// Manifest decoding (zem1 and zem2): never crashes on any input, and whatever it accepts is
// canonical — re-encoding gives back the same bytes, in the same encoding, and every path is
// one a client may write to. The
// server's in-place check and the sweep's piecewise chunk reader agree with the full decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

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
  auto checked = core::check_manifest(input);
  if (!m) {
    require(!m.error().message.empty(), "rejection without a reason");
    require(!checked && checked.error() == m.error(), "the in-place check disagrees on a rejection");
    return 0;
  }
  require(core::to_bytes(*m) == input, "re-encoding an accepted manifest changed its bytes");
  std::vector<core::ChunkHash> hashes;
  for (const auto& f : m->files) {
    require(core::is_safe_path(f.path), "accepted an unsafe path");
    for (const auto& c : f.chunks) hashes.push_back(c.hash);
  }
  for (const auto& l : m->links) {
    require(core::is_safe_path(l.path), "accepted an unsafe link path");
    require(!l.target.empty(), "accepted an empty link target");
  }
  for (const auto& d : m->folders) require(core::is_safe_path(d), "accepted an unsafe folder path");
  require(input.starts_with("zem2") == core::needs_zem2(*m), "accepted a zem2 encoding of a zem1 build");
  auto fig = core::figures(*m);
  require(fig.files == m->files.size(), "file count differs from the entries");
  require(fig.chunks <= hashes.size(), "more distinct chunks than chunk entries");
  require(checked && *checked == fig, "the in-place check disagrees on the figures");

  // Pieces of a size taken from the input, so runs try many splits.
  const std::size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 23;
  core::ChunkStream stream;
  std::size_t next = 0;
  bool same = true;
  auto compare = [&](const core::ChunkHash& h) {
    same = same && next < hashes.size() && hashes[next] == h;
    ++next;
  };
  for (std::size_t at = 0; at < size; at += piece)
    require(stream.feed(input.substr(at, piece), compare).has_value(), "the chunk reader refused a manifest");
  require(stream.finish().has_value(), "the chunk reader found an accepted manifest short");
  require(same && next == hashes.size(), "the chunk reader read other chunks");
  return 0;
}
