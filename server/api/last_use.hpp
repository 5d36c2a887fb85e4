#pragma once
// Decides when a token's last use is worth writing: the first time this server sees it, then
// at most once a minute, so a busy token costs one write a minute, never one per request.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace server::api {

class LastUse {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // True when the use of token id at now should be written; a true answer counts as written.
  bool due(std::int64_t id, std::chrono::steady_clock::time_point now);

 private:
  // Past this many tokens the record starts over (at worst one extra write per token).
  static constexpr std::size_t kMaxTokens = 4096;

  std::mutex mu_;
  std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> written_;
};

}  // namespace server::api
