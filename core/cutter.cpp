#include "core/cutter.hpp"

#include <algorithm>
#include <array>

namespace core {
namespace {

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed seed). Fixed forever,
// since every cut depends on it.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> t{};
  std::uint64_t x = 0x7a656c766f636463ull;
  for (auto& v : t) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    v = z ^ (z >> 31);
  }
  return t;
}
constexpr auto kGear = make_gear();

// The hash shifts left once a byte, so bit k depends on the last k+1 bytes only: the masks
// test the top bits, which see the whole 64-byte window. Before the average size a cut needs
// two more zero bits than after it (normalised chunking), which narrows the size spread.
constexpr std::uint64_t top_bits(int n) { return ~std::uint64_t{0} << (64 - n); }
constexpr std::uint64_t kMaskBefore = top_bits(22);
constexpr std::uint64_t kMaskAfter = top_bits(18);
constexpr std::size_t kWindow = 64;

}  // namespace

std::size_t next_cut(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n <= kMinChunk) return n;
  const std::size_t end = std::min(n, kMaxChunk);
  const std::size_t normal = std::min(end, kAvgChunk);
  // Start one window early so the first candidate cut already sees a full window of content,
  // not the chunk's start.
  std::uint64_t h = 0;
  std::size_t i = kMinChunk - kWindow;
  for (; i < kMinChunk; ++i) h = (h << 1) + kGear[data[i]];
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & kMaskBefore) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & kMaskAfter) == 0) return i + 1;
  }
  return end;
}

std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> lengths;
  while (!data.empty()) {
    const std::size_t len = next_cut(data.first(std::min(data.size(), kMaxChunk)));
    lengths.push_back(len);
    data = data.subspan(len);
  }
  return lengths;
}

}  // namespace core
