/*
 * Keeps a random per-user key in the cache folder and uses it to tag and check the client's own
 * files. user_key() reads the key file, or creates it on first use. seal() appends a 32-byte keyed
 * BLAKE3 tag of the body. unseal() recomputes the tag over all but the last 32 bytes and compares
 * it with those bytes.
 */
#include "client/sealed.hpp"

#include <blake3.h>

#include <cerrno>
#include <random>

#include "client/os/console.hpp"
#include "client/os/files.hpp"

namespace client {
namespace {

constexpr std::size_t kTag = 32;

std::array<std::uint8_t, kTag> tag_of(const Key& key, std::string_view body) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, body.data(), body.size());
  std::array<std::uint8_t, kTag> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::optional<Key> read_key(os::File& f) {
  Key k{};
  auto size = f.size();
  // A key file of any size other than exactly 32 bytes is rejected rather than padded or cut.
  if (!size || *size != k.size()) return std::nullopt;
  if (!f.read_exact_at(k.data(), k.size(), 0)) return std::nullopt;
  return k;
}

}  // namespace

std::optional<Key> user_key() {
  auto dir = os::cache_path();
  if (!dir || !os::make_private_folder(*dir)) return std::nullopt;
  auto folder = os::Folder::open(*dir);
  if (!folder) return std::nullopt;
  // An existing key is only ever read, never replaced; if it is unreadable or the wrong size, the
  // result is nothing.
  if (auto f = folder->open_file("key", false)) return read_key(*f);
  // Made exclusively: two clients starting at once agree on the one that got there first.
  auto made = folder->create_file("key");
  if (!made) {
    // Any failure other than the file already existing gives up. On EEXIST another client created
    // it first, so that client's key is read instead.
    if (made.error().code != EEXIST) return std::nullopt;
    auto f = folder->open_file("key", false);
    return f ? read_key(*f) : std::nullopt;
  }
  if (!made->set_mode(0600)) return std::nullopt;
  Key k{};
  std::random_device rd;
  for (auto& b : k) b = static_cast<std::uint8_t>(rd());
  // On a failed write or sync the file is removed, so a later call creates a fresh key instead of
  // rejecting a partial file.
  if (!made->write_all_at(k.data(), k.size(), 0) || !made->sync()) {
    made->close();
    (void)folder->remove_file("key");
    return std::nullopt;
  }
  return k;
}

std::string seal(const Key& key, std::string body) {
  const auto tag = tag_of(key, body);
  body.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return body;
}

std::optional<std::string_view> unseal(const Key& key, std::string_view sealed) {
  if (sealed.size() < kTag) return std::nullopt;
  // The returned body is a view into sealed, so it must not outlive that buffer.
  const std::string_view body = sealed.substr(0, sealed.size() - kTag);
  const auto tag = tag_of(key, body);
  // Every byte compared, whatever the first difference.
  unsigned diff = 0;
  for (std::size_t i = 0; i < kTag; ++i) diff |= tag[i] ^ static_cast<std::uint8_t>(sealed[body.size() + i]);
  if (diff != 0) return std::nullopt;
  return body;
}

}  // namespace client
