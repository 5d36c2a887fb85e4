#pragma once
// Tells a cache of token lookups when its answers may have gone stale: a count that moves
// whenever tokens may have changed, in this process or in any other sharing the database (a
// `token revoke` run next to the server, another instance, an operator's SQL).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/db/open.hpp"

namespace db {

class TokenWatch {
 public:
  virtual ~TokenWatch() = default;
  // The count now, or nothing while it cannot be known (then nothing cached may be trusted).
  // Never waits on the database: safe on an event-loop thread. Thread-safe.
  virtual std::optional<std::uint64_t> current() noexcept = 0;
  // How long an answer may be trusted while the count holds still.
  virtual std::chrono::steady_clock::duration max_age() const noexcept = 0;
};

// The watch for where; nothing when it cannot be set up (token lookups then go uncached).
std::unique_ptr<TokenWatch> watch_tokens(const Location& where);

}  // namespace db
