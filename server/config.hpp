#pragma once
// The configuration file (TOML) and the merging of command-line values over it.
// Pure functions apart from load_config, which reads the file system; all thread-safe.

#include "core/access.hpp"
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace server {

// The [gc] table of the configuration file; every key optional.
struct GcConfig {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> keep_history, keep_days;
  // Seconds between checks whether a sweep is due, on a database servers share.
  std::optional<std::uint32_t> check_interval;
};

// The [database] table: where the metadata lives when not in the store directory.
struct DatabaseConfig {
  std::optional<std::string> url;   // postgresql://user@host:port/dbname
  std::optional<std::uint32_t> pool;  // connections per process, at least 1
};

// The [object_store] table: chunks and manifests in an S3-compatible bucket instead of the
// store directory. Credentials never come from here: only from the environment.
struct ObjectStoreConfig {
  std::optional<std::string> url;     // s3://BUCKET[/PREFIX], s3+http(s)://HOST[:PORT]/BUCKET[/PREFIX]
  std::optional<std::string> region;  // what requests are signed for
  // A cache of the store's objects on this instance's disk; none when no directory is set.
  std::optional<std::string> cache_dir;
  std::optional<std::uint64_t> cache_size;  // bytes; kDefaultCacheSize when not set
  // Uploads signed with UNSIGNED-PAYLOAD; when not set, on for s3+https and s3://, off for http.
  std::optional<bool> unsigned_payload;
};

inline constexpr std::uint64_t kDefaultCacheSize = 10ull << 30;

// Reads a byte size: a whole number with an optional unit B, KiB, MiB, GiB or TiB (also KB,
// MB, GB, TB as powers of 1000), as "200GiB" or "512 MiB". Fails with the reason.
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text);

// What one client may hold of the server besides the connection and memory limits.
struct ClientLimits {
  // Request bytes in memory for routes that need no credentials (sign-in forms), all together.
  std::uint64_t anonymous_inflight_bytes = 4 * 1024 * 1024;
  // Bytes per second a request body must average, or it is ended with 408; 0: no minimum.
  std::uint32_t min_body_rate = 1024;
  // Connections one client address may hold at once.
  std::uint64_t max_connections_per_peer = 256;
};

// The configuration file; every key optional, and all absent when no file is read.
struct ServerConfig {
  std::optional<std::string> root, addr, p4, webhook;
  // Limits on what clients can hold: open connections, and request bytes in memory.
  std::optional<std::uint64_t> max_connections, max_inflight_bytes;
  std::optional<std::uint64_t> max_anonymous_inflight_bytes, max_connections_per_peer;
  std::optional<std::uint32_t> min_body_rate;
  std::optional<std::uint32_t> p4_timeout;  // seconds, at least 1
  std::optional<core::Role> p4_role;  // read or push
  std::optional<std::vector<std::string>> p4_games;  // at least one valid game name
  std::optional<std::uint32_t> admin_session_hours;  // at least 1
  std::vector<boost::asio::ip::address> trusted_proxies;  // v4-mapped v6 addresses as v4
  std::optional<bool> secure_cookies;
  std::optional<std::string> access_log;  // a file path, or "-" for standard output
  std::optional<std::uint32_t> shutdown_timeout;  // seconds a graceful stop waits for requests
  // "commit": an acknowledged build survives a power cut; "none": the operating system decides.
  std::optional<bool> durable;
  std::optional<std::string> metrics_addr;  // a listener of its own for GET /metrics
  GcConfig gc;
  DatabaseConfig database;
  ObjectStoreConfig object_store;
};

// Returns the client limits of cfg, defaults filled in.
ClientLimits client_limits(const ServerConfig& cfg);

// Admin sign-in settings of `serve`.
struct AdminOptions {
  std::int64_t session_secs = 12 * 3600;
  // Peers whose X-Forwarded-Proto is believed: the TLS-terminating proxies in front.
  std::vector<boost::asio::ip::address> trusted_proxies;
  // Mark the sign-in cookie Secure on every reply, not only on those that came through TLS.
  bool secure_cookies = false;
};

// The settings of one sweep.
struct GcOptions {
  std::chrono::nanoseconds max_age{std::chrono::seconds(604800)};
  std::chrono::nanoseconds grace{std::chrono::seconds(86400)};
  std::uint32_t keep_history = 14;
  bool dry_run = false;
};

// Perforce settings for ticket login; built only when a Perforce address is configured.
struct P4 {
  std::string port;
  std::string program = "p4";
  // How long one ticket check may run before its process group is killed.
  std::chrono::seconds timeout{30};
  // What the tokens of ticket logins may do: push by default, every game unless limited.
  core::Role role = core::Role::push;
  std::optional<std::vector<std::string>> games{};
};

inline constexpr const char* kDefaultConfigPath = "/etc/zelvo/server.toml";

// Chooses the file (--config, else $ZELVO_SERVER_CONFIG even if empty, else
// /etc/zelvo/server.toml only if it exists) and loads it; errors are the full message
// ("reading config ...", "parsing config ...").
std::expected<ServerConfig, std::string> load_config(const std::optional<std::string>& cli_config);

// Returns the file to read: cli_config if given, else env_value if set (even empty), else
// default_path if a file-system entry exists there, else nothing (no configuration).
std::optional<std::string> choose_config_path(const std::optional<std::string>& cli_config,
                                              const char* env_value,
                                              const std::string& default_path);

// Reads and parses the file at path; errors are the full message.
std::expected<ServerConfig, std::string> read_config(const std::string& path);

// Parses TOML text (path only used in messages); errors are the full "parsing config" message.
std::expected<ServerConfig, std::string> parse_config(std::string_view text, std::string_view path);

// Returns the admin sign-in settings of cfg, defaults filled in.
AdminOptions admin_options(const ServerConfig& cfg);

// True for the URLs the metadata engine choice accepts (postgresql:// or postgres://).
bool is_database_url(std::string_view url);

// The address to bind the metrics listener to: a bare port ("9464" or ":9464") means the
// loopback interface, since the page tells anyone who can reach it how the server is used.
std::string metrics_listen_address(std::string_view value);

// Merges command-line retention values over the file's over the defaults.
GcOptions merge_gc(std::optional<std::uint32_t> cli_keep_days,
                   std::optional<std::uint32_t> cli_keep_history, const GcConfig& file,
                   bool dry_run);

}  // namespace server
