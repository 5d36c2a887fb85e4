#include "core/chunk_hash.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
  std::copy_n(d.begin(), h.bytes.size(), h.bytes.begin());
  return h;
}

ChunkHash ChunkHash::of(const void* data, std::size_t len) { return from_digest(blake3(data, len)); }

std::expected<ChunkHash, std::string> ChunkHash::parse(std::string_view text) {
  if (text.size() != 32) return std::unexpected("expected 32 hex chars, got " + std::to_string(text.size()));
  ChunkHash h;
  for (std::size_t i = 0; i < 16; ++i) {
    std::string_view pair = text.substr(2 * i, 2);
    // A multi-byte character cut by the pair boundary has no printable form of its own.
    if (!is_valid_utf8(pair)) return std::unexpected(std::string("not hex"));
    int hi = hex_value(static_cast<unsigned char>(pair[0]));
    int lo = hex_value(static_cast<unsigned char>(pair[1]));
    if (hi < 0 || lo < 0) return std::unexpected("not hex: " + quote(pair));
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  std::string out(len * 2, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xf];
  }
  return out;
}

std::string ChunkHash::to_hex() const { return core::to_hex(bytes.data(), bytes.size()); }

}  // namespace core
