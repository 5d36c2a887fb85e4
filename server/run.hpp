#pragma once
// Start-up of `serve`: the listening socket, then the store, the database, the App and the
// runtime that serves the router.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace server {

struct ServeOptions {
  std::filesystem::path root;
  std::optional<GcOptions> daily_gc;  // absent: no daily sweep
  GcOptions app_gc;                   // retention for every sweep run while serving
  std::optional<P4> p4;
  std::optional<std::string> webhook;
  AdminOptions admin;
};

// Resolves addr ("host:port", "[v6]:port") and returns a close-on-exec listening socket
// bound to the first address that works; the error is the reason text alone.
std::expected<int, std::string> bind_listener(std::string_view addr);

// Serves on the listening socket until the process ends; returns only with an error text.
std::string run(int listen_fd, const ServeOptions& opts);

}  // namespace server
