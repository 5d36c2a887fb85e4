/*
 * Checks a name for length and allowed characters, and builds the refusal text when it fails.
 */
#include "client/names.hpp"

#include <algorithm>

namespace client {

std::optional<std::string> check_name(std::string_view value, std::string_view label) {
  // The size is counted in bytes, so any non-ASCII byte fails the check.
  const bool ok = !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (ok) return std::nullopt;
  return std::string(label) + ": [A-Za-z0-9._-], 1-64 chars";
}

}  // namespace client
