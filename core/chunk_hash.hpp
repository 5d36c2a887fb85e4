#pragma once
// ChunkHash: the 16-byte name of every chunk and manifest, the first half of its BLAKE3
// digest. Values are plain data, safe to copy and share between threads.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <blake3.h>

namespace core {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 (standard, unkeyed, 32-byte output) for data that arrives in pieces.
class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&state_); }
  void update(const void* data, std::size_t len) { blake3_hasher_update(&state_, data, len); }
  void update(std::string_view s) { update(s.data(), s.size()); }
  Blake3Digest finalize() const;

 private:
  blake3_hasher state_;
};

// Returns the standard 32-byte BLAKE3 digest of the bytes.
Blake3Digest blake3(const void* data, std::size_t len);
inline Blake3Digest blake3(std::string_view s) { return blake3(s.data(), s.size()); }

struct ChunkHash {
  std::array<std::uint8_t, 16> bytes{};

  // Returns the hash of the content: the first 16 bytes of its BLAKE3 digest.
  static ChunkHash of(const void* data, std::size_t len);
  static ChunkHash of(std::string_view s) { return of(s.data(), s.size()); }
  static ChunkHash of(std::span<const std::uint8_t> s) { return of(s.data(), s.size()); }
  static ChunkHash from_digest(const Blake3Digest& d);

  // Parses 32 hex digits of either case; on failure returns the reason text
  // ("expected 32 hex chars, got N", "not hex", or "not hex: \"PAIR\"").
  static std::expected<ChunkHash, std::string> parse(std::string_view text);

  // Returns the 32-digit lower-case text form.
  std::string to_hex() const;

  friend auto operator<=>(const ChunkHash&, const ChunkHash&) = default;
};

// Lower-case hex of any byte run (two digits a byte).
std::string to_hex(const std::uint8_t* data, std::size_t len);

}  // namespace core

namespace core {
// SipHash-2-4 of the bytes under the 128-bit key (k0, k1): a keyed hash whose collisions
// cannot be found without the key.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept;

// The hash as two big-endian machine words. Ordering these orders hashes as their bytes (and
// hex names, and so the object directories) do, at the price of two word comparisons: what
// sorts of a million hashes should compare.
std::pair<std::uint64_t, std::uint64_t> sort_key(const ChunkHash& h) noexcept;

// A hash table index for a ChunkHash. Not its leading bytes as they are: hashes named in a
// manifest or request are whatever the client wrote, and a client choosing values that share
// those bytes would pile every entry into one bucket. SipHash under a key drawn at start-up
// instead, so colliding values cannot be chosen from outside.
std::size_t table_index(const ChunkHash& h) noexcept;
}  // namespace core

template <>
struct std::hash<core::ChunkHash> {
  std::size_t operator()(const core::ChunkHash& h) const noexcept { return core::table_index(h); }
};
