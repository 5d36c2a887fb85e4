#pragma once
// Bytes that differ by seed and repeat for the same seed: test objects that hash apart.

#include <cstddef>
#include <random>
#include <string>

namespace zelvo::test {

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace zelvo::test
