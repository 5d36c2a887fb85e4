/*
 * Gives chunk hashes their byte, hex and ordering forms and a keyed table index. A ChunkHash is
 * the leading 16 bytes of a BLAKE3 digest of the data; parse and to_hex convert it to and from 32
 * hex characters. sort_key yields two integers that order like its bytes, and table_index hashes
 * it with SipHash-2-4 under a key drawn once per process from the operating system's random
 * source, which is chosen at compile time.
 */
#include "core/chunk_hash.hpp"

#include <algorithm>
#include <cerrno>

// The operating system's random source, one way per system.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX  // windows.h's min and max macros would break std::min
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#elif defined(__APPLE__)
#include <stdlib.h>
#elif defined(__linux__)
#include <sys/random.h>
#else
#include <random>
#endif

#include "core/format.hpp"

namespace core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Both cases are accepted, so parse reads "AB" and "ab" alike, though to_hex writes lowercase
// only.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills out with bytes from the operating system's random source. Returns false when it
// failed part way; what was filled stays filled.
bool system_random(unsigned char* out, std::size_t len) {
#if defined(_WIN32)
  // BCryptGenRandom returns an NTSTATUS, zero on success.
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#elif defined(__APPLE__)
  ::arc4random_buf(out, len);
  return true;
#elif defined(__linux__)
  std::size_t got = 0;
  while (got < len) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop resumes
    // after short reads and EINTR and gives up on any other error.
    const auto n = ::getrandom(out + got, len - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) return false;
  }
  return true;
#else
  std::random_device source;
  // Only the low byte of each random_device result is kept.
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(source());
  return true;
#endif
}

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Byte 0 ends up lowest; load_be64 below puts byte 0 highest instead.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t load_be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The process's key for table_index, from the kernel's random source.
struct IndexKey {
  std::uint64_t k0 = 0, k1 = 0;
  // Built once, on the first call to table_index.
  IndexKey() {
    unsigned char k[16] = {};
    // On failure the zero part stays: still a good hash, only a guessable one.
    system_random(k, sizeof k);
    k0 = load_le64(k);
    k1 = load_le64(k + 8);
  }
};

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

// Two rounds for each absorbed word and four at the end, the 2 and 4 of the name.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  // The last word carries len mod 256 in its top byte and the 0 to 7 leftover bytes below it,
  // little-endian: for len 11, bytes 8..10 fill bits 0..23 and 11 sits in bits 56..63.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = 0; i < len % 8; ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::pair<std::uint64_t, std::uint64_t> sort_key(const ChunkHash& h) noexcept {
  // Reading big-endian makes comparing the pairs order hashes as their bytes compare from the
  // first: a hash starting 00 01 sorts before one starting 01 00.
  return {load_be64(h.bytes.data()), load_be64(h.bytes.data() + 8)};
}

std::size_t table_index(const ChunkHash& h) noexcept {
  // The static key is built once per process, even when several threads reach this first, so every
  // index in a run uses one key while indices differ from run to run.
  static const IndexKey key;
  return static_cast<std::size_t>(siphash24(key.k0, key.k1, h.bytes.data(), h.bytes.size()));
}

Blake3Digest Blake3::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Blake3Digest blake3(const void* data, std::size_t len) {
  Blake3 h;
  h.update(data, len);
  return h.finalize();
}

ChunkHash ChunkHash::from_digest(const Blake3Digest& d) {
  ChunkHash h;
  // Only the leading 16 bytes of the digest are kept.
  std::copy_n(d.begin(), h.bytes.size(), h.bytes.begin());
  return h;
}

ChunkHash ChunkHash::of(const void* data, std::size_t len) { return from_digest(blake3(data, len)); }

std::expected<ChunkHash, std::string> ChunkHash::parse(std::string_view text) {
  // The length counts bytes, so a multi-byte character counts once for each of its bytes.
  if (text.size() != 32) return std::unexpected("expected 32 hex chars, got " + std::to_string(text.size()));
  ChunkHash h;
  for (std::size_t i = 0; i < 16; ++i) {
    std::string_view pair = text.substr(2 * i, 2);
    // A multi-byte character cut by the pair boundary has no printable form of its own.
    if (!is_valid_utf8(pair)) return std::unexpected(std::string("not hex"));
    int hi = hex_value(static_cast<unsigned char>(pair[0]));
    int lo = hex_value(static_cast<unsigned char>(pair[1]));
    if (hi < 0 || lo < 0) return std::unexpected("not hex: " + quote(pair));
    // The first character of a pair is the high nibble: "0a" gives 10.
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  // The string is sized up front and each byte fills two places: 0x3f becomes "3f".
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xf];
  }
  return out;
}

std::string ChunkHash::to_hex() const { return core::to_hex(bytes.data(), bytes.size()); }

}  // namespace core
