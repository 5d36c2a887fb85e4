/*
 * Caches which holder a bearer token's digest belongs to, checked against the watch's count and a
 * deadline. find() drops any entry whose count differs from the caller's reading or whose deadline
 * has passed. keep() stores a lookup's result with a deadline that is the sooner of the watch's
 * max age and the token's expiry, less a second. Both take the one mutex over the map.
 */
#include "server/api/token_cache.hpp"

#include <algorithm>
#include <cstring>

namespace server::api {

std::size_t TokenCache::KeyHash::operator()(const core::Blake3Digest& d) const noexcept {
  // The digest of a token is already uniform.
  std::size_t h;
  // Uses the digest's leading bytes as the bucket hash. No mixing is needed because the digest is
  // already uniform.
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<std::uint64_t> TokenCache::count() noexcept {
  // With no watch there is no count. Callers then skip both find() and keep().
  return watch_ ? watch_->current() : std::nullopt;
}

std::shared_ptr<const TokenCache::Holder> TokenCache::find(const core::Blake3Digest& key, std::uint64_t count) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // A stale count or a passed deadline erases the entry, so the next call finds nothing rather
  // than the stale entry again.
  if (it->second.count != count || now >= it->second.until) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.holder;
}

void TokenCache::keep(const core::Blake3Digest& key, std::shared_ptr<const Holder> holder,
                      std::optional<std::int64_t> expires_at, std::uint64_t count) {
  const auto now = std::chrono::steady_clock::now();
  // The watch is used without a null check. keep() is only reached with a count, and count()
  // returns one only when a watch exists.
  auto until = now + watch_->max_age();
  if (expires_at) {
    // The database compared the expiry with its own clock; a second's margin for ours.
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // For example, with an expiry 30 s past the Unix clock, the deadline is at most now + 29 s.
    // With an expiry one second away or less, until <= now and nothing is kept.
    until = std::min(until, now + std::chrono::seconds(*expires_at - unix_now - 1));
    if (until <= now) return;
  }
  std::lock_guard lock(mu_);
  // At kMaxEntries the whole map is emptied before the insert. A key already present is replaced.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(key, Entry{std::move(holder), count, until});
}

}  // namespace server::api
