// Content-defined cuts: sizes within bounds, and cuts that follow content, not offsets.
#include "core/cutter.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) v[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
  }
  return v;
}

// The hashes of the chunks of data, in order.
std::vector<core::ChunkHash> chunk_hashes(const std::vector<std::uint8_t>& data) {
  std::vector<core::ChunkHash> out;
  std::size_t off = 0;
  for (std::size_t len : core::cut_all(data)) {
    out.push_back(core::ChunkHash::of(data.data() + off, len));
    off += len;
  }
  return out;
}

std::size_t new_chunks(const std::vector<core::ChunkHash>& before, const std::vector<core::ChunkHash>& after) {
  std::set<core::ChunkHash> old(before.begin(), before.end());
  return static_cast<std::size_t>(std::count_if(after.begin(), after.end(), [&](auto& h) { return !old.contains(h); }));
}

TEST(Cutter, ShortInputsAreOneChunkAndEmptyInputNone) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lengths;
  };
  for (const auto& c : std::vector<Case>{{0, {}}, {1, {1}}, {core::kMinChunk - 1, {core::kMinChunk - 1}},
                                         {core::kMinChunk, {core::kMinChunk}}}) {
    auto data = random_bytes(c.size, 7);
    EXPECT_EQ(core::cut_all(data), c.lengths) << c.size;
  }
}

TEST(Cutter, ContentWithoutCutsIsCutAtTheMaximum) {
  // Constant bytes never satisfy the cut rule, so only the maximum cuts them.
  std::vector<std::uint8_t> zeros(2 * core::kMaxChunk + 5, 0);
  EXPECT_EQ(core::cut_all(zeros), (std::vector<std::size_t>{core::kMaxChunk, core::kMaxChunk, 5}));
  std::vector<std::uint8_t> exact(core::kMaxChunk, 'x');
  EXPECT_EQ(core::cut_all(exact), std::vector<std::size_t>{core::kMaxChunk});
}

TEST(Cutter, RandomContentStaysWithinBoundsAndNearTheAverage) {
  auto data = random_bytes(32u << 20, 1);
  auto lengths = core::cut_all(data);
  ASSERT_GT(lengths.size(), 1u);
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), data.size());
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], core::kMinChunk) << i;
    EXPECT_LE(lengths[i], core::kMaxChunk) << i;
  }
  const double mean = static_cast<double>(data.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(mean, 0.75 * core::kAvgChunk);
  EXPECT_LT(mean, 1.5 * core::kAvgChunk);
}

TEST(Cutter, AnEditChangesOnlyTheChunksAroundIt) {
  const auto base = random_bytes(16u << 20, 2);
  const auto before = chunk_hashes(base);
  ASSERT_GE(before.size(), 10u);

  struct Edit {
    const char* name;
    std::size_t at, remove, insert;
  };
  for (const auto& e : std::vector<Edit>{{"insert 100 bytes", 7u << 20, 0, 100},
                                         {"delete 3 bytes", 3u << 20, 3, 0},
                                         {"replace 1 MiB", 11u << 20, 1u << 20, 1u << 20},
                                         {"prepend 1 byte", 0, 0, 1}}) {
    auto edited = base;
    edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(e.at),
                 edited.begin() + static_cast<std::ptrdiff_t>(e.at + e.remove));
    auto fill = random_bytes(e.insert, 99);
    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(e.at), fill.begin(), fill.end());
    auto after = chunk_hashes(edited);
    // The chunks holding the edit, plus at most one whose cut had to settle again.
    const std::size_t touched = e.remove / core::kMinChunk + 3;
    EXPECT_LE(new_chunks(before, after), touched) << e.name;
    EXPECT_GE(after.size() + touched, before.size()) << e.name;
  }
}

}  // namespace
