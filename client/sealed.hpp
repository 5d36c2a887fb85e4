#pragma once
// What the client writes for itself and reads back later (push caches, pull state). Anyone may
// have written such a file, or damaged it: each is sealed with a keyed BLAKE3 tag under a key
// of this user's own, kept in the cache folder, and one whose tag does not verify is ignored.
// The bytes are read with a bounds-checked Reader, so a hostile file cannot make it overrun.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client {

using Key = std::array<std::uint8_t, 32>;

// The user's key: read from the cache folder, made there (readable by this user alone) on
// first use. Nothing when the folder cannot be read or written: then nothing is trusted.
std::optional<Key> user_key();

// body followed by its 32-byte tag under key.
std::string seal(const Key& key, std::string body);
// The body of sealed when its tag verifies under key; nothing otherwise.
std::optional<std::string_view> unseal(const Key& key, std::string_view sealed);

// Little-endian numbers and length-prefixed texts.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string take() { return std::move(out_); }

 private:
  void put(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

// Reads what Writer wrote; a read past the end sets failed() and yields zeros.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(get(8)); }
  std::string_view text() { return raw(u32()); }
  std::string_view raw(std::size_t n) {
    if (failed_ || in_.size() - at_ < n) {
      failed_ = true;
      return {};
    }
    auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  std::size_t left() const { return in_.size() - at_; }
  bool failed() const { return failed_; }

 private:
  std::uint64_t get(std::size_t n) {
    auto s = raw(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace client
