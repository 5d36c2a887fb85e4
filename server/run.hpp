#pragma once
// Start-up of `serve`: the listening socket, then the store, the database, the App and the
// runtime that serves the router.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::optional<std::size_t> max_connections;     // absent: the descriptor limit less a reserve
  std::optional<std::uint64_t> max_inflight_bytes;  // absent: a quarter of physical memory
  AdminOptions admin;
  std::optional<std::string> access_log;  // a file, "-" for standard output; absent: no log
  std::chrono::seconds shutdown_timeout{30};  // how long a graceful stop waits for requests
  std::optional<std::string> database_url;    // PostgreSQL; absent: meta.sqlite in root
  std::uint32_t db_pool = 8;                  // metadata connections, each with its own worker
  ObjectStoreConfig object_store;             // no url: the local store in root
  // A registered build's files are on stable storage, and so is every database commit.
  bool durable = true;
  // On a database servers share: how often each checks whether the daily sweep is due.
  std::chrono::seconds gc_check_interval{600};
  // This server as the sweep ledger names it.
  std::string instance;
  // A listening socket for GET /metrics alone, open to whoever reaches it; absent: none.
  std::optional<int> metrics_fd;
  ClientLimits client_limits;
};

// How serving ended after SIGTERM or SIGINT.
enum class Stopped {
  drained,    // every request finished and everything was torn down
  abandoned,  // the timeout passed with work still running: exit at once, destroy nothing
};

// Resolves addr ("host:port", "[v6]:port") and returns a close-on-exec listening socket
// bound to the first address that works; the error is the reason text alone.
std::expected<int, std::string> bind_listener(std::string_view addr);

// Returns how many connections to accept at most under a descriptor limit, keeping a reserve
// for files and the database.
std::size_t default_max_connections(std::size_t descriptor_limit);

// Serves on the listening socket until SIGTERM or SIGINT, then stops accepting, closes idle
// connections and lets requests in flight finish for up to shutdown_timeout. A second signal
// exits the process at once with status 1. Returns how it stopped, or the error text when
// serving could not start.
std::expected<Stopped, std::string> run(int listen_fd, const ServeOptions& opts);

}  // namespace server
