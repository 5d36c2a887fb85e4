/*
 * Turns a TOML server config file into a ServerConfig, checking each key's type and range, and
 * derives the option sets other parts of the server take from it. load_config picks the path
 * (command line, then the ZELVO_SERVER_CONFIG environment variable, then the default path if it
 * exists). read_config reads the bytes under a size cap and checks UTF-8. parse_config hands them
 * to toml++. map_config walks the top-level keys, with gc_table, database_table and
 * object_store_table handling the nested tables. The first bad key stops the walk: every failure
 * comes back as one message naming the key and, where toml++ knows it, its line and column.
 */
#include "server/config.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <toml++/toml.h>

#include "core/format.hpp"
#include "server/http/client_address.hpp"

namespace server {
namespace {

// A config file is a few lines; the cap keeps `--config /dev/zero` from eating memory.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Used for failures of open and read and for a path holding a NUL, so each names the path and the
// errno text.
std::string reading_error(const std::string& path, int err) {
  return "reading config " + path + ": " + core::system_error_text(err);
}

// " at line L, column C" for a node or error position, empty when the reader has none.
std::string at(const toml::source_region& where) {
  if (where.begin.line == 0) return {};
  return " at line " + std::to_string(where.begin.line) + ", column " +
         std::to_string(where.begin.column);
}

// The word error messages use for a node's type; none falls through to "nothing".
const char* type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// For a key gc.enabled set to 3, this gives the quoted key, then "must be a boolean, not integer",
// then the position from at().
std::string wrong_type(std::string_view key, const toml::node& v, const char* wanted) {
  return "key " + core::quote(key) + " must be " + wanted + ", not " + type_name(v.type()) +
         at(v.source());
}

// Text values end up in paths, addresses and child-process arguments, where a NUL would
// silently cut the value short.
std::expected<std::string, std::string> text_value(std::string_view key, const toml::node& v) {
  const auto* s = v.as_string();
  if (s == nullptr) return std::unexpected(wrong_type(key, v, "a string"));
  if (s->get().find('\0') != std::string::npos)
    return std::unexpected("key " + core::quote(key) + " must not contain a NUL character" +
                           at(v.source()));
  return s->get();
}

// TOML integers arrive as signed 64-bit values, so both ends are checked before the cast; -1 and
// 4294967296 are rejected rather than wrapped to 4294967295 and 0.
std::expected<std::uint32_t, std::string> u32_value(std::string_view key, const toml::node& v) {
  const auto* i = v.as_integer();
  if (i == nullptr) return std::unexpected(wrong_type(key, v, "an unsigned 32-bit integer"));
  std::int64_t n = i->get();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("key " + core::quote(key) +
                           " must be an integer from 0 to 4294967295, not " + std::to_string(n) +
                           at(v.source()));
  return static_cast<std::uint32_t>(n);
}

// Zero and negatives are rejected, so the cast to unsigned can never wrap.
std::expected<std::uint64_t, std::string> positive_value(std::string_view key, const toml::node& v) {
  const auto* i = v.as_integer();
  if (i == nullptr) return std::unexpected(wrong_type(key, v, "a positive integer"));
  std::int64_t n = i->get();
  if (n < 1)
    return std::unexpected("key " + core::quote(key) + " must be a positive integer, not " + std::to_string(n) +
                           at(v.source()));
  return static_cast<std::uint64_t>(n);
}

// The first element that is not a string or does not parse as an address ends the call. Each
// parsed address is stored as http::unmapped returns it.
std::expected<std::vector<boost::asio::ip::address>, std::string> address_list(std::string_view key,
                                                                               const toml::node& v) {
  const auto* list = v.as_array();
  if (list == nullptr) return std::unexpected(wrong_type(key, v, "an array of IP address strings"));
  std::vector<boost::asio::ip::address> out;
  for (const auto& item : *list) {
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(wrong_type(key, item, "an array of IP address strings"));
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(s->get(), ec);
    if (ec)
      return std::unexpected("key " + core::quote(key) + " must hold IP addresses, not " + core::quote(s->get()) +
                             at(item.source()));
    out.push_back(http::unmapped(a));
  }
  return out;
}

// A game name as the API accepts it: 1-64 bytes of [A-Za-z0-9._-], not "." or "..".
bool is_game_name(std::string_view s) {
  // "." and ".." are refused even though their characters are allowed; "v1.2" passes, and a
  // 65-byte name fails.
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Names are kept in file order, and a name listed twice is kept twice.
std::expected<std::vector<std::string>, std::string> game_list(std::string_view key, const toml::node& v) {
  const auto* list = v.as_array();
  if (list == nullptr) return std::unexpected(wrong_type(key, v, "an array of game names"));
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(wrong_type(key, item, "an array of game names"));
    if (!is_game_name(s->get()))
      return std::unexpected("key " + core::quote(key) + " must hold game names ([A-Za-z0-9._-], 1-64 chars), not " +
                             core::quote(s->get()) + at(item.source()));
    out.push_back(s->get());
  }
  // An empty list would read as every game: the opposite of what it seems to say.
  if (out.empty()) return std::unexpected("key " + core::quote(key) + " must name at least one game" + at(v.source()));
  return out;
}

// Keys left out keep GcConfig's defaults. keep_history and keep_days may be 0, but check_interval
// may not.
std::expected<GcConfig, std::string> gc_table(const toml::node& v) {
  const auto* t = v.as_table();
  if (t == nullptr) return std::unexpected(wrong_type("gc", v, "a table"));
  GcConfig gc;
  for (auto&& [k, node] : *t) {
    std::string_view key = k.str();
    if (key == "enabled") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return std::unexpected(wrong_type("gc.enabled", node, "a boolean"));
      gc.enabled = b->get();
    } else if (key == "keep_history" || key == "keep_days") {
      auto n = u32_value("gc." + std::string(key), node);
      if (!n) return std::unexpected(n.error());
      (key == "keep_days" ? gc.keep_days : gc.keep_history) = *n;
    } else if (key == "check_interval") {
      auto n = u32_value("gc.check_interval", node);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected("key \"gc.check_interval\" must be at least 1" + at(node.source()));
      gc.check_interval = *n;
    } else {
      return std::unexpected("unknown key " + core::quote(key) + " in table \"gc\"" + at(k.source()) +
                             "; accepted keys: enabled, keep_history, keep_days, check_interval");
    }
  }
  return gc;
}

std::expected<DatabaseConfig, std::string> database_table(const toml::node& v) {
  const auto* t = v.as_table();
  if (t == nullptr) return std::unexpected(wrong_type("database", v, "a table"));
  DatabaseConfig db;
  for (auto&& [k, node] : *t) {
    std::string_view key = k.str();
    if (key == "url") {
      auto s = text_value("database.url", node);
      if (!s) return std::unexpected(s.error());
      if (!is_database_url(*s))
        return std::unexpected("key \"database.url\" must be a postgresql:// URL" + at(node.source()));
      db.url = std::move(*s);
    } else if (key == "pool") {
      auto n = u32_value("database.pool", node);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected("key \"database.pool\" must be at least 1" + at(node.source()));
      db.pool = *n;
    } else {
      return std::unexpected("unknown key " + core::quote(key) + " in table \"database\"" + at(k.source()) +
                             "; accepted keys: url, pool");
    }
  }
  return db;
}

}  // namespace

// Reads leading digits, skips spaces, then matches the rest exactly against a unit; a bare number
// is bytes. Example: "200 GiB" gives n=200 and unit "GiB", so the result is 200 * 2^30 =
// 214748364800. A sign, leading space or empty text fails at i == 0, and units are case-sensitive
// ("gib" fails).
std::expected<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before each digit: if n is at most (max-9)/10, then n*10+9 still fits in 64 bits.
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::unexpected("is too large");
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::unexpected("must be a byte size such as \"200GiB\"");
  while (i < text.size() && text[i] == ' ') ++i;
  const std::string_view unit = text.substr(i);
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"", 1},           {"B", 1},           {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
      {"TiB", 1ull << 40}, {"KB", 1000},      {"MB", 1000'000},    {"GB", 1000'000'000}, {"TB", 1000'000'000'000}};
  for (const auto& [name, scale] : kUnits) {
    if (unit != name) continue;
    // The multiply is allowed only when n <= max/scale, so n*scale cannot overflow.
    if (n > std::numeric_limits<std::uint64_t>::max() / scale) return std::unexpected("is too large");
    return n * scale;
  }
  return std::unexpected("must be a byte size such as \"200GiB\" (units B, KiB, MiB, GiB, TiB, KB, MB, GB, TB)");
}

namespace {

// cache_size is written as text such as "200GiB" and turned into bytes by parse_byte_size; its
// error text is prefixed with the key name.
std::expected<ObjectStoreConfig, std::string> object_store_table(const toml::node& v) {
  const auto* t = v.as_table();
  if (t == nullptr) return std::unexpected(wrong_type("object_store", v, "a table"));
  ObjectStoreConfig os;
  for (auto&& [k, node] : *t) {
    std::string_view key = k.str();
    if (key == "url" || key == "region" || key == "cache_dir") {
      auto s = text_value("object_store." + std::string(key), node);
      if (!s) return std::unexpected(s.error());
      (key == "url" ? os.url : key == "region" ? os.region : os.cache_dir) = std::move(*s);
    } else if (key == "cache_size") {
      auto s = text_value("object_store.cache_size", node);
      if (!s) return std::unexpected(s.error());
      auto n = parse_byte_size(*s);
      if (!n) return std::unexpected("key \"object_store.cache_size\" " + n.error() + at(node.source()));
      os.cache_size = *n;
    } else if (key == "unsigned_payload") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return std::unexpected(wrong_type("object_store.unsigned_payload", node, "a boolean"));
      os.unsigned_payload = b->get();
    } else {
      return std::unexpected("unknown key " + core::quote(key) + " in table \"object_store\"" + at(k.source()) +
                             "; accepted keys: url, region, cache_dir, cache_size, unsigned_payload");
    }
  }
  return os;
}

// One pass over the top-level keys in document order. Any key not present leaves its field as
// ServerConfig sets it by default.
std::expected<ServerConfig, std::string> map_config(const toml::table& doc) {
  ServerConfig cfg;
  for (auto&& [k, node] : doc) {
    std::string_view key = k.str();
    // The five plain text keys share one path: pick the field to fill, or nullptr if the key is
    // not one of them.
    std::optional<std::string>* text = key == "root"      ? &cfg.root
                                       : key == "addr"    ? &cfg.addr
                                       : key == "p4"      ? &cfg.p4
                                       : key == "webhook" ? &cfg.webhook
                                       : key == "metrics_addr" ? &cfg.metrics_addr
                                                          : nullptr;
    if (text != nullptr) {
      auto s = text_value(key, node);
      if (!s) return std::unexpected(s.error());
      *text = std::move(*s);
    } else if (key == "max_connections" || key == "max_inflight_bytes" || key == "max_anonymous_inflight_bytes" ||
               key == "max_connections_per_peer") {
      auto n = positive_value(key, node);
      if (!n) return std::unexpected(n.error());
      (key == "max_connections"            ? cfg.max_connections
       : key == "max_inflight_bytes"       ? cfg.max_inflight_bytes
       : key == "max_connections_per_peer" ? cfg.max_connections_per_peer
                                           : cfg.max_anonymous_inflight_bytes) = *n;
    } else if (key == "min_body_rate") {
      auto n = u32_value(key, node);
      if (!n) return std::unexpected(n.error());
      cfg.min_body_rate = *n;
    } else if (key == "access_log") {
      auto s = text_value(key, node);
      if (!s) return std::unexpected(s.error());
      // An empty string is refused here. The message also names "-", which passes this check as
      // any non-empty text does.
      if (s->empty()) return std::unexpected("key \"access_log\" must name a file or \"-\"" + at(node.source()));
      cfg.access_log = std::move(*s);
    } else if (key == "durability") {
      auto s = text_value(key, node);
      if (!s) return std::unexpected(s.error());
      if (*s != "commit" && *s != "none")
        return std::unexpected("key \"durability\" must be \"commit\" or \"none\", not " + core::quote(*s) +
                               at(node.source()));
      // Only the two spellings reach here, so "none" is the only way durable ends up false.
      cfg.durable = *s == "commit";
    } else if (key == "shutdown_timeout") {
      auto n = u32_value(key, node);
      if (!n) return std::unexpected(n.error());
      cfg.shutdown_timeout = *n;
    } else if (key == "p4_timeout") {
      auto n = u32_value(key, node);
      if (!n) return std::unexpected(n.error());
      // No check could ever finish within no time at all.
      if (*n == 0)
        return std::unexpected("key \"p4_timeout\" must be at least 1" + at(node.source()));
      cfg.p4_timeout = *n;
    } else if (key == "p4_role") {
      auto s = text_value(key, node);
      if (!s) return std::unexpected(s.error());
      // Ticket logins never make admins: an admin is named by an operator.
      auto role = core::parse_role(*s);
      // parse_role may accept admin, so admin is refused separately after a successful parse.
      if (!role || *role == core::Role::admin)
        return std::unexpected("key \"p4_role\" must be \"read\" or \"push\", not " + core::quote(*s) +
                               at(node.source()));
      cfg.p4_role = *role;
    } else if (key == "p4_games") {
      auto games = game_list(key, node);
      if (!games) return std::unexpected(games.error());
      cfg.p4_games = std::move(*games);
    } else if (key == "admin_session_hours") {
      auto n = u32_value(key, node);
      if (!n) return std::unexpected(n.error());
      // Zero hours would end every session at once: nobody could sign in.
      if (*n == 0)
        return std::unexpected("key \"admin_session_hours\" must be an integer from 1 to 4294967295, not 0" +
                               at(node.source()));
      // Zero is rejected above, so any stored value is at least 1 hour.
      cfg.admin_session_hours = *n;
    } else if (key == "trusted_proxies") {
      auto list = address_list(key, node);
      if (!list) return std::unexpected(list.error());
      cfg.trusted_proxies = std::move(*list);
    } else if (key == "secure_cookies") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return std::unexpected(wrong_type(key, node, "a boolean"));
      cfg.secure_cookies = b->get();
    } else if (key == "gc") {
      auto gc = gc_table(node);
      if (!gc) return std::unexpected(gc.error());
      cfg.gc = *gc;
    } else if (key == "database") {
      auto db = database_table(node);
      if (!db) return std::unexpected(db.error());
      cfg.database = std::move(*db);
    } else if (key == "object_store") {
      auto os = object_store_table(node);
      if (!os) return std::unexpected(os.error());
      cfg.object_store = std::move(*os);
    } else {
      return std::unexpected("unknown key " + core::quote(key) + at(k.source()) +
                             "; accepted keys: root, addr, p4, p4_timeout, p4_role, p4_games, webhook, max_connections, "
                             "max_inflight_bytes, max_anonymous_inflight_bytes, max_connections_per_peer, min_body_rate, "
                             "admin_session_hours, trusted_proxies, secure_cookies, access_log, "
                             "shutdown_timeout, durability, metrics_addr, gc, database, object_store");
    }
  }
  return cfg;
}

}  // namespace

// toml++ reports syntax errors by throwing parse_error; they are caught and given the same
// "parsing config PATH: " prefix as mapping errors. The path is passed to toml::parse as the
// source name.
std::expected<ServerConfig, std::string> parse_config(std::string_view text,
                                                      std::string_view path) {
  auto fail = [&](const std::string& what) {
    return std::unexpected("parsing config " + std::string(path) + ": " + what);
  };
  try {
    toml::table doc = toml::parse(text, path);
    auto cfg = map_config(doc);
    if (!cfg) return fail(cfg.error());
    return cfg;
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + at(e.source()));
  }
}

// Reads in 64 KiB chunks and retries reads cut short by a signal. The file must not grow past
// kMaxConfigBytes: exactly 16 MiB is read, and one byte more fails with EFBIG.
std::expected<ServerConfig, std::string> read_config(const std::string& path) {
  // open() would stop at the NUL and read some other file.
  if (path.find('\0') != std::string::npos) return std::unexpected(reading_error(path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(reading_error(path, errno));
  std::string text;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so text never holds more than the cap.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      err = EFBIG;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The descriptor is closed before this check, so it is not leaked on either path.
  if (err != 0) return std::unexpected(reading_error(path, err));
  // The file is text: bytes that are not UTF-8 fail its reading, before any parsing.
  if (!core::is_valid_utf8(text))
    return std::unexpected("reading config " + path + ": stream did not contain valid UTF-8");
  return parse_config(text, path);
}

// Order of precedence: the command-line path, then the environment value taken as is, then the
// default only if stat finds it. An explicit path is not checked here, so a missing one fails
// later in read_config.
std::optional<std::string> choose_config_path(const std::optional<std::string>& cli_config,
                                              const char* env_value,
                                              const std::string& default_path) {
  if (cli_config) return cli_config;
  if (env_value != nullptr) return std::string(env_value);
  struct stat st{};
  if (::stat(default_path.c_str(), &st) == 0) return default_path;
  return std::nullopt;
}

std::expected<ServerConfig, std::string> load_config(
    const std::optional<std::string>& cli_config) {
  auto path = choose_config_path(cli_config, std::getenv("ZELVO_SERVER_CONFIG"),
                                 kDefaultConfigPath);
  // With no file to read, the server runs on ServerConfig's defaults.
  if (!path) return ServerConfig{};
  return read_config(*path);
}

// Only settings present in the file override ClientLimits' own defaults.
ClientLimits client_limits(const ServerConfig& cfg) {
  ClientLimits l;
  if (cfg.max_anonymous_inflight_bytes) l.anonymous_inflight_bytes = *cfg.max_anonymous_inflight_bytes;
  if (cfg.min_body_rate) l.min_body_rate = *cfg.min_body_rate;
  if (cfg.max_connections_per_peer) l.max_connections_per_peer = *cfg.max_connections_per_peer;
  return l;
}

AdminOptions admin_options(const ServerConfig& cfg) {
  AdminOptions o;
  // The cast comes before the multiply so 32-bit hours cannot overflow. For example, 12 hours
  // gives 43200 seconds, and even 4294967295 hours fits easily in 64 bits.
  if (cfg.admin_session_hours) o.session_secs = static_cast<std::int64_t>(*cfg.admin_session_hours) * 3600;
  o.trusted_proxies = cfg.trusted_proxies;
  // Cookies are not marked secure unless the file asks for it.
  o.secure_cookies = cfg.secure_cookies.value_or(false);
  return o;
}

bool is_database_url(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::string metrics_listen_address(std::string_view value) {
  std::string_view port = value.starts_with(':') ? value.substr(1) : value;
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos)
    return "127.0.0.1:" + std::string(port);
  return std::string(value);
}

// For each field, a command-line value overrides the file's value. If neither gives one, GcOptions
// keeps its default. keep_days 0 gives a max_age of zero.
GcOptions merge_gc(std::optional<std::uint32_t> cli_keep_days,
                   std::optional<std::uint32_t> cli_keep_history, const GcConfig& file,
                   bool dry_run) {
  using namespace std::chrono;
  GcOptions o;
  o.dry_run = dry_run;
  if (auto kh = cli_keep_history ? cli_keep_history : file.keep_history) o.keep_history = *kh;
  if (auto kd = cli_keep_days ? cli_keep_days : file.keep_days) {
    // Past about 292 years the nanosecond count would overflow; such an age keeps everything
    // anyway, so saturate.
    constexpr auto kMaxDays = nanoseconds::max().count() / nanoseconds(hours(24)).count();
    o.max_age = *kd > kMaxDays ? nanoseconds::max() : nanoseconds(hours(24) * *kd);
  }
  return o;
}

}  // namespace server
