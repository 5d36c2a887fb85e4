/*
 * Limits each client to a number of attempts per sliding window, keeping one timestamp per counted
 * attempt. attempt() first prunes timestamps that have left the window, then either refuses with a
 * wait time or records the attempt. make_room() bounds the table before a new client is added.
 */
#include "server/attempt_limit.hpp"

#include <algorithm>

namespace server {

AttemptLimit::AttemptLimit(unsigned attempts, Clock::duration window, std::size_t max_clients)
    : attempts_(std::max(attempts, 1u)), window_(window), max_clients_(std::max<std::size_t>(max_clients, 1)) {}

std::optional<std::chrono::seconds> AttemptLimit::attempt(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(std::string(client));
  if (it == seen_.end()) {
    // Room is made only when a client is new, so a client that is already known is never evicted
    // by its own attempt.
    make_room(now);
    it = seen_.emplace(std::string(client), std::vector<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  std::erase_if(times, [&](Clock::time_point t) { return t <= now - window_; });
  if (times.size() >= attempts_) {
    // For example, with a 60 s window and the oldest kept attempt at t=10, a call at t=50 waits 20
    // s. The wait is rounded up and never below 1 s.
    const auto wait = times.front() + window_ - now;
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
  }
  times.push_back(now);
  return std::nullopt;
}

std::size_t AttemptLimit::clients() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void AttemptLimit::make_room(Clock::time_point now) {
  if (seen_.size() < max_clients_) return;
  std::erase_if(seen_, [&](const auto& entry) {
    // Clients whose newest attempt has left the window, or that have none, are dropped first.
    return entry.second.empty() || entry.second.back() <= now - window_;
  });
  if (seen_.size() < max_clients_) return;
  // Every remembered client is still counting: the one quiet for longest goes, which lets it
  // try sooner than it should, but never lets the table grow.
  auto quietest = std::min_element(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
    // back() is safe here because the empty lists were erased above.
    return a.second.back() < b.second.back();
  });
  seen_.erase(quietest);
}

}  // namespace server
