#pragma once
// AttemptLimit: at most N attempts per client in any window of given length, for endpoints
// anyone may call (the Perforce login starts a child process per attempt and checks a
// secret). Memory stays bounded: at most max_clients clients are remembered, those whose
// attempts have all left the window go first, then the longest quiet. Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

class AttemptLimit {
 public:
  using Clock = std::chrono::steady_clock;

  AttemptLimit(unsigned attempts, Clock::duration window, std::size_t max_clients);
  AttemptLimit(const AttemptLimit&) = delete;
  AttemptLimit& operator=(const AttemptLimit&) = delete;

  // Counts an attempt by client at now and returns nothing when fewer than N of its attempts
  // fall in the window before now. Otherwise counts nothing (a refused attempt costs the
  // server nothing) and returns how long until the oldest of them leaves the window, in
  // whole seconds rounded up.
  std::optional<std::chrono::seconds> attempt(std::string_view client, Clock::time_point now);

  // How many clients are remembered.
  std::size_t clients() const;

 private:
  // Makes room for one more client.
  void make_room(Clock::time_point now);

  const unsigned attempts_;
  const Clock::duration window_;
  const std::size_t max_clients_;
  mutable std::mutex mu_;
  // Each client's counted attempts, oldest first, at most attempts_ of them.
  std::unordered_map<std::string, std::vector<Clock::time_point>> seen_;
};

}  // namespace server
