#pragma once
// Recent token lookups, so the bearer check of a small GET skips the database. An entry is
// trusted only while the watch's count has not moved since before its lookup, for at most the
// watch's max age, and never past the token's expiry: a revocation anywhere takes effect at the
// next request (on engines that learn of it by notification, within the watch's bound). Only
// valid tokens are kept, so unknown tokens cannot fill it. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/access.hpp"
#include "core/chunk_hash.hpp"
#include "server/db/token_watch.hpp"

namespace server::api {

class TokenCache {
 public:
  // Without a watch nothing is ever cached.
  explicit TokenCache(std::unique_ptr<db::TokenWatch> watch) : watch_(std::move(watch)) {}

  // The watch's count, to be read before a lookup and passed to keep(); nothing: keep nothing.
  std::optional<std::uint64_t> count() noexcept;
  // Who holds a token and what it may do, as one lookup found it.
  struct Holder {
    std::string name;
    std::int64_t id = 0;
    core::Access access;
  };

  // The holder of the token with this digest, if a trusted entry says so at count.
  std::shared_ptr<const Holder> find(const core::Blake3Digest& key, std::uint64_t count);
  // Keeps what a lookup begun at count found.
  void keep(const core::Blake3Digest& key, std::shared_ptr<const Holder> holder, std::optional<std::int64_t> expires_at,
            std::uint64_t count);

 private:
  struct Entry {
    std::shared_ptr<const Holder> holder;
    std::uint64_t count;
    std::chrono::steady_clock::time_point until;
  };
  struct KeyHash {
    std::size_t operator()(const core::Blake3Digest& d) const noexcept;
  };
  // Enough for every token of a studio; past it the whole cache starts over.
  static constexpr std::size_t kMaxEntries = 4096;

  std::unique_ptr<db::TokenWatch> watch_;
  std::mutex mu_;
  std::unordered_map<core::Blake3Digest, Entry, KeyHash> entries_;
};

}  // namespace server::api
