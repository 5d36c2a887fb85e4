#pragma once
// The server's rule for game, platform, stream and label names, checked before anything is
// sent so a push fails at once rather than after its upload.

#include <optional>
#include <string>
#include <string_view>

namespace client {

// Returns the server's refusal text (label + ": [A-Za-z0-9._-], 1-64 chars"), or nothing
// when the name is acceptable.
std::optional<std::string> check_name(std::string_view value, std::string_view label);

}  // namespace client
