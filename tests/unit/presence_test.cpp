// Asking the store which chunks it holds: each distinct hash once, in bounded batches, and
// the answers put back in the order and with the repeats the asker used.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/manifest.hpp"
#include "server/api/presence.hpp"

namespace {

using core::ChunkHash;
using server::api::AskPresent;

ChunkHash hash_of(int n) { return ChunkHash::of("chunk " + std::to_string(n)); }

// A store holding the given hashes that records every question it is asked.
struct CountingStore {
  std::set<ChunkHash> held;
  std::size_t questions = 0;
  std::multiset<ChunkHash> asked;
  std::size_t largest = 0;

  AskPresent ask() {
    return [this](std::span<const ChunkHash> hashes, std::vector<bool>& present) -> core::Result<void> {
      ++questions;
      largest = std::max(largest, hashes.size());
      present.assign(hashes.size(), false);
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        asked.insert(hashes[i]);
        present[i] = held.contains(hashes[i]);
      }
      return {};
    };
  }
};

std::string manifest_of(const std::vector<std::vector<ChunkHash>>& files) {
  core::Manifest m;
  for (std::size_t f = 0; f < files.size(); ++f) {
    core::FileEntry e;
    e.path = "f" + std::to_string(f);
    for (const auto& h : files[f]) e.chunks.push_back(core::ChunkRef{h, 1});
    m.files.push_back(std::move(e));
  }
  return core::to_bytes(m);
}

TEST(Presence, ManifestAsksEachChunkOnceAndNamesTheFirstMissingInItsOrder) {
  CountingStore store;
  store.held = {hash_of(1), hash_of(2)};
  // 200,000 references to one stored chunk, then missing ones in an order unlike sorted order.
  std::vector<ChunkHash> first(200000, hash_of(1));
  std::vector<ChunkHash> second = {hash_of(9), hash_of(2), hash_of(3), hash_of(9), hash_of(4)};
  auto missing = server::api::missing_chunks(manifest_of({first, second}), store.ask());
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_EQ(missing->distinct, 3u);  // 9, 3, 4
  EXPECT_EQ(missing->first, hash_of(9));
  EXPECT_EQ(store.asked.size(), 5u) << "one question per distinct chunk";
  for (const auto& h : store.asked) EXPECT_EQ(store.asked.count(h), 1u);

  CountingStore full;
  full.held = {hash_of(1)};
  auto none = server::api::missing_chunks(manifest_of({first}), full.ask());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->distinct, 0u);
}

TEST(Presence, HaveKeepsRequestOrderAndRepeatsButAsksOnce) {
  CountingStore store;
  store.held = {hash_of(2)};
  const std::vector<int> order = {5, 2, 5, 7, 2, 5};
  std::string body;
  for (int n : order) body.append(reinterpret_cast<const char*>(hash_of(n).bytes.data()), 16);
  auto kept = server::api::keep_missing(body, store.ask());
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(*kept, 4u * 16);
  const std::vector<int> expected = {5, 5, 7, 5};
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(std::memcmp(body.data() + i * 16, hash_of(expected[i]).bytes.data(), 16), 0) << i;
  EXPECT_EQ(store.asked.size(), 3u);
}

TEST(Presence, ManyDistinctChunksAreAskedInBoundedBatchesAndFailuresPassThrough) {
  CountingStore store;
  std::string body;
  for (int n = 0; n < 150000; ++n) body.append(reinterpret_cast<const char*>(hash_of(n).bytes.data()), 16);
  const std::string original = body;
  auto kept = server::api::keep_missing(body, store.ask());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, original.size());
  EXPECT_EQ(body.substr(0, *kept), original);
  EXPECT_EQ(store.questions, 3u);
  EXPECT_LE(store.largest, 65536u);

  AskPresent broken = [](std::span<const ChunkHash>, std::vector<bool>&) -> core::Result<void> {
    return std::unexpected(core::other_error("store unreachable"));
  };
  auto failed = server::api::keep_missing(body, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "store unreachable");
  auto failed_manifest = server::api::missing_chunks(manifest_of({{hash_of(1)}}), broken);
  ASSERT_FALSE(failed_manifest.has_value());
  EXPECT_EQ(failed_manifest.error().message, "store unreachable");
}

}  // namespace
