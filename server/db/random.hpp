#pragma once
// Secrets from the kernel's random source, for tokens and admin sessions. Thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace db {

// Fills buf from getrandom, retrying after signals and short reads; false if the source fails.
bool fill_random(std::span<std::uint8_t> buf);

// Returns n random bytes as 2n lower-case hex digits, or nothing if the source fails.
std::optional<std::string> random_hex(std::size_t n);

}  // namespace db
