#pragma once
// What one access token may do: its role, and the games it is limited to. Shared by the
// server (every guard and listing) and the client (which shows the role it was given).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Ordered: each role may do everything the ones before it may.
enum class Role : std::uint8_t { read, push, admin };

inline std::string_view role_name(Role r) {
  switch (r) {
    case Role::read: return "read";
    case Role::push: return "push";
    case Role::admin: return "admin";
  }
  return "read";
}

// The role named exactly so; nothing for any other text.
inline std::optional<Role> parse_role(std::string_view s) {
  if (s == "read") return Role::read;
  if (s == "push") return Role::push;
  if (s == "admin") return Role::admin;
  return std::nullopt;
}

struct Access {
  Role role = Role::read;
  // Sorted, without repeats; null: every game.
  std::shared_ptr<const std::vector<std::string>> games;

  bool may(Role needed) const { return role >= needed; }
  bool limited() const { return games != nullptr; }
  bool allows(std::string_view game) const {
    return !games || std::binary_search(games->begin(), games->end(), game);
  }
};

}  // namespace core
