/*
 * Checks how the server reads its TOML configuration: parse_config turns text into a ServerConfig
 * whose keys stay unset when absent, and client_limits, admin_options and merge_gc supply the
 * defaults afterwards. Every refusal must start with the file's path, name the key with its line
 * and column where one applies, and fit on one line. choose_config_path, read_config and
 * load_config pick and read the file: the command line beats the ZELVO_SERVER_CONFIG variable,
 * which beats the default path. The shipped example files are parsed as they are, and also with
 * every commented-out key switched on. parse_byte_size is checked for its units and for overflow.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using server::GcConfig;
using server::parse_config;

// Each test gets a fresh directory from mkdtemp, and TearDown removes it with everything in it, so
// files written by one test are never seen by another.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/config_test.XXXXXX";
    // mkdtemp overwrites the XXXXXX in the buffer it is given, so the string's own data is passed
    // and copied into dir_ only after the call has succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the path is returned for reading.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// keep_days = 4294967295 is the largest 32-bit value and must be accepted, while
// max_inflight_bytes = 4294967296 is one past it, so that key is held in a wider type.
TEST(ParseConfig, GoodFileFillsEveryKey) {
  auto cfg = parse_config(R"(
root = "/srv/zelvo"
addr = "0.0.0.0:80"
p4 = "ssl:perforce.example.com:1666"
p4_timeout = 5
webhook = "https://hooks.example.com/x"
max_connections = 1000
max_inflight_bytes = 4294967296
max_anonymous_inflight_bytes = 1048576
min_body_rate = 0
max_connections_per_peer = 64
access_log = "/var/log/zelvo/access.log"
shutdown_timeout = 0
durability = "none"
[gc]
enabled = false
keep_history = 3
keep_days = 4294967295
[database]
url = "postgresql://zelvo@db.example:5432/zelvo"
pool = 16
)",
                          "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->root, "/srv/zelvo");
  EXPECT_EQ(cfg->addr, "0.0.0.0:80");
  EXPECT_EQ(cfg->p4, "ssl:perforce.example.com:1666");
  EXPECT_EQ(cfg->p4_timeout, 5u);
  EXPECT_EQ(cfg->webhook, "https://hooks.example.com/x");
  EXPECT_EQ(cfg->max_connections, 1000u);
  EXPECT_EQ(cfg->max_inflight_bytes, 4294967296u);
  // The anonymous byte limit, the minimum body rate and the per-peer connection limit are read
  // through client_limits. A rate of 0 is kept as 0 rather than being replaced by the default.
  const auto limits = server::client_limits(*cfg);
  EXPECT_EQ(limits.anonymous_inflight_bytes, 1048576u);
  EXPECT_EQ(limits.min_body_rate, 0u);
  EXPECT_EQ(limits.max_connections_per_peer, 64u);
  EXPECT_EQ(cfg->access_log, "/var/log/zelvo/access.log");
  EXPECT_EQ(cfg->shutdown_timeout, 0u);
  // durability = "none" is stored as durable false, and "commit" as true.
  EXPECT_EQ(cfg->durable, false);
  EXPECT_EQ(cfg->gc.enabled, false);
  EXPECT_EQ(cfg->gc.keep_history, 3u);
  EXPECT_EQ(cfg->gc.keep_days, 4294967295u);
  EXPECT_EQ(cfg->database.url, "postgresql://zelvo@db.example:5432/zelvo");
  EXPECT_EQ(cfg->database.pool, 16u);
}

TEST(ParseConfig, DurabilityCommitIsDurable) {
  auto cfg = parse_config("durability = \"commit\"\n", "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->durable, true);
}

// Only an address with no host part gets 127.0.0.1. A string that names a host is passed on
// unchanged, even one like "host:x" that has no valid port.
TEST(MetricsAddress, ABarePortListensOnLoopbackOnly) {
  for (auto [given, bound] : std::vector<std::pair<std::string, std::string>>{
           {"9464", "127.0.0.1:9464"},
           {":9464", "127.0.0.1:9464"},
           {"0.0.0.0:9464", "0.0.0.0:9464"},
           {"[::1]:9464", "[::1]:9464"},
           {"host:x", "host:x"},
       })
    EXPECT_EQ(server::metrics_listen_address(given), bound) << given;
}

// A file holding only a comment parses, and no key, whether top-level or in either table, takes a
// value.
TEST(ParseConfig, EmptyFileLeavesEverythingAbsent) {
  auto cfg = parse_config("# nothing\n", "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_FALSE(cfg->root || cfg->addr || cfg->p4 || cfg->p4_timeout || cfg->webhook);
  EXPECT_FALSE(cfg->max_connections || cfg->max_inflight_bytes || cfg->access_log || cfg->shutdown_timeout ||
               cfg->durable);
  EXPECT_FALSE(cfg->admin_session_hours || cfg->secure_cookies || !cfg->trusted_proxies.empty());
  EXPECT_FALSE(cfg->gc.enabled || cfg->gc.keep_history || cfg->gc.keep_days);
  EXPECT_FALSE(cfg->database.url || cfg->database.pool);
}

TEST(ParseConfig, AdminSignInKeys) {
  auto cfg = parse_config(R"(
admin_session_hours = 2
trusted_proxies = ["127.0.0.1", "::1", "::ffff:10.0.0.7", "fd00::2"]
secure_cookies = true
)",
                          "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  auto o = server::admin_options(*cfg);
  // Hours are converted to seconds, so 2 becomes 7200.
  EXPECT_EQ(o.session_secs, 2 * 3600);
  EXPECT_TRUE(o.secure_cookies);
  std::vector<std::string> proxies;
  for (const auto& a : o.trusted_proxies) proxies.push_back(a.to_string());
  // An IPv4 address written in its IPv6-mapped form is kept as the IPv4 address.
  EXPECT_EQ(proxies, (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.7", "fd00::2"}));

  // With nothing set, the defaults apply: 12-hour sessions, no secure cookies, no trusted proxies,
  // 4 MiB of anonymous in-flight bytes, a minimum rate of 1024 and 256 connections per peer.
  auto defaults = server::admin_options(server::ServerConfig{});
  EXPECT_EQ(defaults.session_secs, 12 * 3600);
  EXPECT_FALSE(defaults.secure_cookies);
  EXPECT_TRUE(defaults.trusted_proxies.empty());
  const auto limits = server::client_limits(server::ServerConfig{});
  EXPECT_EQ(limits.anonymous_inflight_bytes, 4u * 1024 * 1024);
  EXPECT_EQ(limits.min_body_rate, 1024u);
  EXPECT_EQ(limits.max_connections_per_peer, 256u);
  // The largest hour count gives 4294967295 * 3600 = 15461882262000 seconds, far beyond 32 bits,
  // so the product must be computed in a wider type.
  auto longest = parse_config("admin_session_hours = 4294967295\n", "a.toml");
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(server::admin_options(*longest).session_secs, 4294967295LL * 3600);
}

// A dotted key at the top level writes into the gc table, and keep_days has no lower bound, so 0
// is accepted.
TEST(ParseConfig, ZeroAndDottedKeysAreAccepted) {
  auto cfg = parse_config("gc.keep_days = 0\n", "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->gc.keep_days, 0u);
}

TEST(ParseConfig, RefusalsNameTheProblem) {
  struct Case {
    std::string text;
    // Only containment is checked, so each case lists just the fragments it cares about.
    std::vector<std::string> parts;  // each must appear in the message
  };
  const std::vector<Case> cases = {
      {"p4_timeout = 0\n", {"key \"p4_timeout\" must be at least 1", "line 1, column 14"}},
      {"p4_timeout = -3\n", {"key \"p4_timeout\"", "0 to 4294967295, not -3"}},
      {"p4_timeout = \"30s\"\n", {"key \"p4_timeout\" must be an unsigned 32-bit integer, not string"}},
      // Ticket logins never make admins, and an empty games list would mean every game.
      {"p4_role = \"admin\"\n", {"key \"p4_role\" must be \"read\" or \"push\", not \"admin\"", "line 1"}},
      {"p4_role = \"Read\"\n", {"key \"p4_role\" must be \"read\" or \"push\", not \"Read\""}},
      {"p4_games = []\n", {"key \"p4_games\" must name at least one game"}},
      {"p4_games = [\"a b\"]\n", {"key \"p4_games\" must hold game names", "not \"a b\""}},
      {"p4_games = \"g\"\n", {"key \"p4_games\"", "an array of game names"}},
      {"rot = \"/x\"\n",
       {"unknown key \"rot\"",
        "accepted keys: root, addr, p4, p4_timeout, p4_role, p4_games, webhook, max_connections, max_inflight_bytes, "
        "max_anonymous_inflight_bytes, max_connections_per_peer, min_body_rate, admin_session_hours, trusted_proxies, secure_cookies, access_log, shutdown_timeout, durability, "
        "metrics_addr, gc, database, object_store"}},
      {"durability = \"fsync\"\n", {"key \"durability\" must be \"commit\" or \"none\", not \"fsync\"", "line 1, column 14"}},
      {"durability = true\n", {"key \"durability\" must be a string, not boolean"}},
      {"[database]\nurl = \"mysql://x/y\"\n", {"key \"database.url\" must be a postgresql:// URL", "line 2, column 7"}},
      {"[database]\npool = 0\n", {"key \"database.pool\" must be at least 1"}},
      {"[gc]\ncheck_interval = 0\n", {"key \"gc.check_interval\" must be at least 1", "line 2, column 18"}},
      {"[object_store]\ncache_size = \"lots\"\n", {"key \"object_store.cache_size\" must be a byte size", "line 2, column 14"}},
      {"[object_store]\nunsigned_payload = \"yes\"\n", {"key \"object_store.unsigned_payload\" must be a boolean"}},
      {"[object_store]\ncache = 1\n", {"accepted keys: url, region, cache_dir, cache_size, unsigned_payload"}},
      {"[database]\nhost = \"x\"\n", {"unknown key \"host\" in table \"database\"", "accepted keys: url, pool"}},
      {"database = \"postgresql://x/y\"\n", {"key \"database\" must be a table, not string"}},
      {"access_log = \"\"\n", {"key \"access_log\" must name a file or \"-\"", "line 1, column 14"}},
      {"access_log = true\n", {"key \"access_log\" must be a string, not boolean"}},
      {"shutdown_timeout = -1\n", {"key \"shutdown_timeout\"", "0 to 4294967295, not -1"}},
      {"shutdown_timeout = \"30s\"\n", {"key \"shutdown_timeout\" must be an unsigned 32-bit integer, not string"}},
      {"admin_session_hours = 0\n", {"key \"admin_session_hours\" must be an integer from 1 to 4294967295, not 0"}},
      {"admin_session_hours = -1\n", {"key \"admin_session_hours\"", "not -1"}},
      {"admin_session_hours = \"12\"\n", {"key \"admin_session_hours\" must be an unsigned 32-bit integer"}},
      {"trusted_proxies = \"127.0.0.1\"\n",
       {"key \"trusted_proxies\" must be an array of IP address strings, not string"}},
      {"trusted_proxies = [\"127.0.0.1\", 5]\n",
       {"key \"trusted_proxies\" must be an array of IP address strings, not integer", "line 1, column 33"}},
      {"trusted_proxies = [\"proxy.example\"]\n",
       {"key \"trusted_proxies\" must hold IP addresses, not \"proxy.example\"", "line 1, column 20"}},
      {"trusted_proxies = [\"10.0.0.0/8\"]\n", {"must hold IP addresses, not \"10.0.0.0/8\""}},
      {"secure_cookies = 1\n", {"key \"secure_cookies\" must be a boolean, not integer"}},
      {"[gc]\nkeep-days = 3\n",
       {"unknown key \"keep-days\" in table \"gc\"", "line 2, column 1",
        "accepted keys: enabled, keep_history, keep_days, check_interval"}},
      {"[gc.extra]\n", {"unknown key \"extra\" in table \"gc\""}},
      {"addr = \"a\"\naddr = \"b\"\n", {"addr", "line 2, column"}},
      {"[gc]\nkeep_days = 1\n[gc]\nkeep_history = 2\n", {"gc", "line 3, column 1"}},
      {"root = 5\n", {"key \"root\" must be a string, not integer", "line 1, column 8"}},
      {"webhook = [\"a\"]\n", {"key \"webhook\" must be a string, not array"}},
      {"[gc]\nenabled = \"yes\"\n", {"key \"gc.enabled\" must be a boolean, not string"}},
      {"[gc]\nkeep_days = 1.5\n", {"key \"gc.keep_days\" must be an unsigned 32-bit integer"}},
      {"[gc]\nkeep_days = -1\n", {"key \"gc.keep_days\"", "0 to 4294967295, not -1"}},
      {"[gc]\nkeep_history = 4294967296\n", {"key \"gc.keep_history\"", "not 4294967296"}},
      {"gc = 3\n", {"key \"gc\" must be a table, not integer"}},
      {"max_connections = 0\n", {"key \"max_connections\" must be a positive integer, not 0"}},
      {"max_inflight_bytes = \"1G\"\n", {"key \"max_inflight_bytes\" must be a positive integer, not string"}},
      {"max_connections_per_peer = 0\n", {"key \"max_connections_per_peer\" must be a positive integer, not 0"}},
      {"max_anonymous_inflight_bytes = -1\n", {"key \"max_anonymous_inflight_bytes\" must be a positive integer"}},
      {"min_body_rate = 1.5\n", {"key \"min_body_rate\" must be an unsigned 32-bit integer"}},
      {"gc = \"off\"\n", {"key \"gc\" must be a table, not string"}},
      {"root = \"/srv\\u0000/x\"\n", {"key \"root\" must not contain a NUL character"}},
      {"addr = \n", {"line 1, column"}},
      {"root = \"\xff\"\n", {"utf-8"}},
  };
  for (const auto& c : cases) {
    auto cfg = parse_config(c.text, "/etc/x.toml");
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_TRUE(cfg.error().starts_with("parsing config /etc/x.toml: ")) << cfg.error();
    // A newline anywhere in the message would split one refusal across several log lines.
    EXPECT_EQ(cfg.error().find('\n'), std::string::npos) << cfg.error();
    for (const auto& part : c.parts)
      EXPECT_NE(cfg.error().find(part), std::string::npos) << c.text << " -> " << cfg.error();
  }
}

// In these cases the command-line and variable paths are returned as given even though they do not
// exist. Only the default is checked, and a missing default yields nullopt, not an error.
TEST_F(ConfigFileTest, ChooseConfigPathPrecedence) {
  std::string existing = write("default.toml", "");
  std::string missing = (dir_ / "none.toml").string();
  struct Case {
    std::optional<std::string> cli;
    const char* env;
    std::string default_path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/c.toml", "/e.toml", existing, "/c.toml"},     // --config ignores the variable
      {std::nullopt, "/e.toml", existing, "/e.toml"},  // the variable beats the default
      {std::nullopt, "", existing, ""},                // set but empty still counts
      {std::nullopt, nullptr, existing, existing},
      {std::nullopt, nullptr, missing, std::nullopt},  // a missing default is no error
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::choose_config_path(c.cli, c.env, c.default_path), c.want)
        << c.cli.value_or("-") << " " << (c.env ? c.env : "(unset)") << " " << c.default_path;
}

// System failures read "reading config <path>: <message> (os error N)". The message comes from the
// system's error text: 2 for a missing path or an empty one, 21 for a directory, and 22 for a path
// containing a NUL.
TEST_F(ConfigFileTest, ReadConfigReportsSystemErrors) {
  std::string good = write("good.toml", "root = \"/r\"\n");
  auto cfg = server::read_config(good);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->root, "/r");

  std::string missing = (dir_ / "none.toml").string();
  // The explicit length of 2 keeps the NUL and the 'x', which a plain C string literal would cut
  // off at the NUL.
  std::string with_nul = good + std::string("\0x", 2);
  // Read as text before it is parsed: bytes that are not UTF-8 fail the reading, not the parse.
  std::string latin1 = write("latin1.toml", "# caf\xe9\nroot = \"/r\"\n");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {missing, "reading config " + missing + ": No such file or directory (os error 2)"},
      {dir_.string(), "reading config " + dir_.string() + ": Is a directory (os error 21)"},
      {"", "reading config : No such file or directory (os error 2)"},
      {with_nul, "reading config " + with_nul + ": Invalid argument (os error 22)"},
      {latin1, "reading config " + latin1 + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = server::read_config(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(ConfigFileTest, LoadConfigFollowsTheVariable) {
  std::string missing = (dir_ / "none.toml").string();
  std::string good = write("good.toml", "addr = \"127.0.0.1:1\"\n");
  ASSERT_EQ(setenv("ZELVO_SERVER_CONFIG", missing.c_str(), 1), 0);
  auto from_env = server::load_config(std::nullopt);
  auto from_cli = server::load_config(good);
  // The variable is cleared before any assertion, because a failing ASSERT returns from the test
  // and would otherwise leave it set for the tests that follow.
  unsetenv("ZELVO_SERVER_CONFIG");
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error(), "reading config " + missing + ": No such file or directory (os error 2)");
  ASSERT_TRUE(from_cli) << from_cli.error();
  EXPECT_EQ(from_cli->addr, "127.0.0.1:1");
}

// The packaged example: as shipped it sets only root; with every commented-out key line
// switched on it still reads, and each key holds the default its comment documents.
TEST(ShippedConfig, ReadsAsShippedAndWithEveryKeyOn) {
  // ZELVO_SOURCE_DIR is joined to the literal at compile time, so the test reads the example from
  // the source tree it was built from.
  const std::string path = ZELVO_SOURCE_DIR "/dist/server.toml";
  auto shipped = server::read_config(path);
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->root, "/var/lib/zelvo");
  EXPECT_FALSE(shipped->addr || shipped->p4 || shipped->webhook || shipped->access_log);
  EXPECT_FALSE(shipped->gc.enabled || shipped->gc.keep_days || shipped->gc.keep_history);

  // A commented-out key is "#name = value"; prose comments have a blank after the "#".
  std::ifstream in(path);
  std::string all_on, line;
  int switched_on = 0;
  while (std::getline(in, line)) {
    // A line counts as a commented-out key only when a lowercase letter follows the '#' directly.
    // Prose such as "# note" has a blank in that place and stays a comment. Only the '#' is
    // removed.
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z') {
      line.erase(0, 1);
      ++switched_on;
    }
    all_on += line + "\n";
  }
  // This count must match the number of such lines in the shipped file, so adding or removing a
  // commented-out key there means changing it here.
  EXPECT_EQ(switched_on, 23);
  auto cfg = parse_config(all_on, path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->addr, "127.0.0.1:7770");
  EXPECT_TRUE(cfg->p4 && cfg->webhook && cfg->access_log);
  EXPECT_EQ(cfg->p4_timeout, 30u);
  EXPECT_EQ(cfg->p4_role, core::Role::push);
  EXPECT_EQ(cfg->p4_games, std::optional<std::vector<std::string>>(std::vector<std::string>{"space-game"}));
  EXPECT_EQ(cfg->admin_session_hours, 12u);
  EXPECT_EQ(cfg->secure_cookies, false);
  EXPECT_TRUE(cfg->trusted_proxies.empty());
  EXPECT_TRUE(cfg->max_connections && cfg->max_inflight_bytes);
  EXPECT_EQ(cfg->shutdown_timeout, 30u);
  EXPECT_EQ(cfg->durable, true);
  EXPECT_EQ(cfg->metrics_addr, "127.0.0.1:9464");
  EXPECT_EQ(cfg->gc.enabled, true);
  EXPECT_EQ(cfg->gc.keep_history, 14u);
  EXPECT_EQ(cfg->gc.keep_days, 7u);
  EXPECT_EQ(cfg->gc.check_interval, 600u);
  EXPECT_EQ(cfg->object_store.url, "s3://example-zelvo-builds/prod");
  EXPECT_EQ(cfg->object_store.region, "eu-west-1");
}

// The example of one instance among several: every key it sets reads.
TEST(ShippedConfig, InstanceExampleReads) {
  auto cfg = server::read_config(ZELVO_SOURCE_DIR "/dist/instance.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_TRUE(cfg->database.url && cfg->database.url->starts_with("postgresql://"));
  EXPECT_EQ(cfg->object_store.url, "s3://example-zelvo-builds/prod");
  EXPECT_EQ(cfg->gc.check_interval, 600u);
  EXPECT_EQ(cfg->metrics_addr, ":9464");
  EXPECT_EQ(cfg->object_store.cache_dir, "/var/cache/zelvo");
  // 200ull << 30 is 200 GiB, that is 214748364800 bytes.
  EXPECT_EQ(cfg->object_store.cache_size, 200ull << 30);
  EXPECT_FALSE(cfg->object_store.unsigned_payload.has_value());
}

// B, KiB, MiB, GiB and TiB scale by powers of 1024, while GB scales by 1000. An optional space may
// sit before the unit. Lowercase units, fractions, a bare unit, an empty string and negatives are
// refused. So is overflow: 20000000 TiB is about 2.2e19, beyond the 64-bit limit of about 1.8e19.
TEST(ParseByteSize, UnitsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"0", 0},           {"4096", 4096},     {"512B", 512},        {"200GiB", 200ull << 30},
      {"512 MiB", 512ull << 20}, {"3KiB", 3072}, {"2TiB", 2ull << 40}, {"5GB", 5'000'000'000},
      {"", std::nullopt}, {"GiB", std::nullopt}, {"12 gib", std::nullopt}, {"1.5GiB", std::nullopt},
      {"-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"20000000TiB", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = server::parse_byte_size(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // In the config file, cache_size is a string put through the same rule, so "1MiB" becomes
  // 1048576.
  auto cfg = parse_config("[object_store]\ncache_dir = \"/c\"\ncache_size = \"1MiB\"\nunsigned_payload = true\n", "a.toml");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->object_store.cache_dir, "/c");
  EXPECT_EQ(cfg->object_store.cache_size, 1u << 20);
  EXPECT_EQ(cfg->object_store.unsigned_payload, true);
}

// Each value is merged on its own: command line over file over default. With nothing given at all,
// the default is 7 days (604800 seconds) and a history of 14.
TEST(MergeGc, CommandLineBeatsFileBeatsDefault) {
  using u32 = std::optional<std::uint32_t>;
  struct Case {
    u32 cli_days, cli_history, file_days, file_history;
    seconds want_age;
    std::uint32_t want_history;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, seconds(604800), 14},
      {{}, {}, 2, 5, seconds(2 * 86400), 5},
      {3, 6, {}, {}, seconds(3 * 86400), 6},
      {3, 6, 2, 5, seconds(3 * 86400), 6},
      {3, {}, {}, 5, seconds(3 * 86400), 5},  // merged one by one
      {{}, 6, 2, {}, seconds(2 * 86400), 6},
      {0, 0, 2, 5, seconds(0), 0},  // zero is a value, not "unset"
  };
  for (const auto& c : cases) {
    // Only keep_history and keep_days vary here; the file's enabled flag and check_interval play
    // no part in the merge.
    GcConfig file{.enabled = false, .keep_history = c.file_history, .keep_days = c.file_days, .check_interval = {}};
    auto o = server::merge_gc(c.cli_days, c.cli_history, file, false);
    EXPECT_EQ(o.max_age, c.want_age) << c.cli_days.value_or(99) << "/" << c.file_days.value_or(99);
    EXPECT_EQ(o.keep_history, c.want_history);
    // Grace is one day in every case, whatever the inputs.
    EXPECT_EQ(o.grace, seconds(86400));
    EXPECT_FALSE(o.dry_run);
  }
}

// 4294967295 days does not fit in a signed 64-bit nanosecond count, so it saturates at
// nanoseconds::max(). That count holds about 106751.99 days, so 106751 days is the largest whole
// number of days that still converts exactly.
TEST(MergeGc, DryRunPassesThroughAndHugeAgesSaturate) {
  auto o = server::merge_gc(4294967295u, std::nullopt, GcConfig{}, true);
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.max_age, nanoseconds::max());
  auto edge = server::merge_gc(106751u, std::nullopt, GcConfig{}, false);
  EXPECT_EQ(edge.max_age, hours(24) * 106751);
}

}  // namespace
