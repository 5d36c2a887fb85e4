#include "server/api/presence.hpp"

#include <algorithm>
#include <cstring>

#include "core/manifest.hpp"

namespace server::api {

namespace {

// Hashes per question to the store: what the store holds for one answer stays small.
constexpr std::size_t kAskBatch = 65536;
// A chunk reference takes this many bytes of a manifest: its hash and its length.
constexpr std::size_t kRefBytes = 20;

void make_distinct(std::vector<core::ChunkHash>& hashes) {
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

core::Result<void> ask_distinct(std::span<const core::ChunkHash> sorted, std::vector<bool>& present,
                                const AskPresent& ask) {
  present.assign(sorted.size(), false);
  std::vector<bool> answer;
  for (std::size_t start = 0; start < sorted.size(); start += kAskBatch) {
    const auto batch = sorted.subspan(start, std::min(kAskBatch, sorted.size() - start));
    if (auto asked = ask(batch, answer); !asked) return asked;
    for (std::size_t i = 0; i < batch.size(); ++i) present[start + i] = answer[i];
  }
  return {};
}

}  // namespace

core::Result<MissingChunks> missing_chunks(std::string_view manifest, const AskPresent& ask) {
  std::vector<core::ChunkHash> missing;
  missing.reserve(manifest.size() / kRefBytes);
  core::ChunkStream stream;
  if (auto read = stream.feed(manifest, [&](const core::ChunkHash& h) { missing.push_back(h); }); !read)
    return std::unexpected(read.error());
  make_distinct(missing);
  std::vector<bool> present;
  if (auto asked = ask_distinct(missing, present, ask); !asked) return std::unexpected(asked.error());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < missing.size(); ++i)
    if (!present[i]) missing[kept++] = missing[i];
  missing.resize(kept);
  MissingChunks out;
  out.distinct = kept;
  if (kept == 0) return out;
  // The first in the manifest's order, as a client reading it would meet it.
  bool found = false;
  core::ChunkStream again;
  (void)again.feed(manifest, [&](const core::ChunkHash& h) {
    if (!found && std::binary_search(missing.begin(), missing.end(), h)) {
      out.first = h;
      found = true;
    }
  });
  return out;
}

core::Result<std::size_t> keep_missing(std::string& body, const AskPresent& ask) {
  const std::size_t count = body.size() / 16;
  std::vector<core::ChunkHash> distinct(count);
  if (count != 0) std::memcpy(static_cast<void*>(distinct.data()), body.data(), count * 16);
  make_distinct(distinct);
  std::vector<bool> present;
  if (auto asked = ask_distinct(distinct, present, ask); !asked) return std::unexpected(asked.error());
  // Written over the body itself: the reply needs no second buffer as large as the request.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    core::ChunkHash h;
    std::memcpy(h.bytes.data(), body.data() + i * 16, 16);
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), h) - distinct.begin();
    if (present[static_cast<std::size_t>(at)]) continue;
    std::memcpy(body.data() + kept, h.bytes.data(), 16);
    kept += 16;
  }
  return kept;
}

}  // namespace server::api
