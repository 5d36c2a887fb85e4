/*
 * Implements LastUse::due under the mutex: a known token last written under kInterval ago is
 * refused; otherwise now is recorded.
 */
#include "server/api/last_use.hpp"

namespace server::api {

bool LastUse::due(std::int64_t id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = written_.find(id);
  if (it != written_.end() && now - it->second < kInterval) return false;
  if (it == written_.end() && written_.size() >= kMaxTokens) written_.clear();
  written_.insert_or_assign(id, now);
  return true;
}

}  // namespace server::api
