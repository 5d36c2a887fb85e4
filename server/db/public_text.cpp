#include "server/db/public_text.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace db {

namespace {

// Every request fails the same way while the database is away: one line a second is enough
// to tell the operator why.
bool worth_printing(const std::string& message) {
  static std::mutex mu;
  static std::string last;
  static std::chrono::steady_clock::time_point last_at;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (message == last && now - last_at < std::chrono::seconds(1)) return false;
  last = message;
  last_at = now;
  return true;
}

}  // namespace

std::string public_text(const Error& e) {
  if (e.fault != Fault::unavailable) return e.message;
  if (worth_printing(e.message)) {
    std::string line(kUnavailableText);
    line += ": " + e.message + "\n";
    // One write, so lines of other threads do not interleave with it.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return std::string(kUnavailableText);
}

}  // namespace db
