#pragma once
// Bytes that differ by seed and repeat for the same seed: test objects that hash apart.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace zelvo::test {

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Eight bytes per draw: the end-to-end tests make many megabytes of these.
  for (std::size_t at = 0; at < n; at += 8) {
    const std::uint64_t word = gen();
    std::memcpy(s.data() + at, &word, std::min<std::size_t>(8, n - at));
  }
  return s;
}

}  // namespace zelvo::test
