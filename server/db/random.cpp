/*
 * Draws bytes from the kernel with getrandom, looping until the buffer is full; random_hex turns n
 * such bytes into hex text.
 */
#include "server/db/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/chunk_hash.hpp"

namespace db {

bool fill_random(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero-byte read or any error other than EINTR gives up rather than spinning.
      return false;
    }
  }
  return true;
}

std::optional<std::string> random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (!fill_random(bytes)) return std::nullopt;
  return core::to_hex(bytes.data(), bytes.size());
}

}  // namespace db
