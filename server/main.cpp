// zelvo-server: the command line, the configuration merge and the offline `token` commands.
// Every error the program reports is one "error: " line on stderr and exit status 1;
// usage errors are the parser's message and status 2.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "core/format.hpp"
#include "server/api/validate.hpp"
#include "server/backup.hpp"
#include "server/config.hpp"
#include "server/content/local_files.hpp"
#include "server/db/migrate.hpp"
#include "server/db/open.hpp"
#include "server/db/schema.hpp"
#include "server/db/pool.hpp"
#include "server/db/tokens.hpp"
#include "server/gc.hpp"
#include "server/content/copy_in.hpp"
#include "server/content/open.hpp"
#include "server/content/reconcile.hpp"
#include "server/run.hpp"
#include "server/scrub.hpp"
#include "server/version.hpp"

namespace {

// What `serve` hands to the server start-up, fully merged.
struct ServeSettings {
  std::string root;
  std::optional<std::string> database_url;  // absent: meta.sqlite in root
  std::uint32_t db_pool = 8;
  std::string addr;
  std::optional<server::GcOptions> daily_gc;  // absent: no daily sweep
  std::optional<server::P4> p4;
  std::optional<std::string> webhook;
  server::GcOptions app_gc;  // retention for sweeps started from the admin pages
  std::optional<std::uint64_t> max_connections, max_inflight_bytes;
  server::AdminOptions admin;
  server::ClientLimits client_limits;
  std::optional<std::string> access_log;
  std::chrono::seconds shutdown_timeout{30};
  bool durable = true;
  std::optional<std::string> metrics_addr;  // absent: /metrics only on addr, for admin tokens
  std::chrono::seconds gc_check_interval{600};
  server::ObjectStoreConfig object_store;  // no url: the local store in root
};

struct Cli {
  std::optional<std::string> config, root, database, object_store, cache_dir;
  // serve
  std::optional<std::string> addr, p4, webhook, metrics_addr;
  bool no_gc = false;
  // serve and gc
  std::optional<std::uint32_t> keep_history, keep_days;
  // gc
  bool dry_run = false;
  // scrub
  bool repair = false;
  double rate = scrub::kDefaultRate;
  // backup
  std::string backup_dest;
  bool metadata_only = false;
  // migrate
  std::optional<std::string> to_postgres, to_object_store;
  // token create / revoke
  std::string name;
  bool admin = false;
  std::optional<std::string> role, expires;
  std::vector<std::string> games;
  std::optional<std::int64_t> id;
};

// This machine's name plus suffix: how the sweep ledger names who swept.
std::string instance_name(const std::string& suffix) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
  return host + suffix;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Flushes stdout; returns the error message when the output did not get through.
std::optional<std::string> flush_stdout() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return std::nullopt;
  int err = errno != 0 ? errno : EIO;
  return "writing to standard output: " + std::system_category().message(err);
}

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// The parser's own integer reading takes "0x10" and "010" (octal); retention counts are
// plain decimal only, normalised here before the parser converts them.
const CLI::Validator kDecimalU32(
    [](std::string& s) -> std::string {
      std::string_view v = s;
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size())
        return "value " + s + " is not an unsigned 32-bit integer";
      s = std::to_string(n);
      return {};
    },
    "", "");

// A rate in MB/s: a plain non-negative decimal.
const CLI::Validator kRate(
    [](std::string& s) -> std::string {
      if (!scrub::parse_rate(s)) return "value " + s + " is not a rate in MB/s (a non-negative decimal)";
      return {};
    },
    "", "");

void add_gc_args(CLI::App* cmd, Cli& cli) {
  cmd->add_option("--keep-history", cli.keep_history,
                  "Keep builds in the last N history entries of each stream")
      ->type_name("KEEP_HISTORY")
      ->transform(kDecimalU32);
  cmd->add_option("--keep-days", cli.keep_days,
                  "Keep builds younger than this many days, streamed or not")
      ->type_name("KEEP_DAYS")
      ->transform(kDecimalU32);
}

// A lifetime such as "90d", "12h", "30m", "45s" or "2w"; nothing when the text is not one.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // At most a century: the expiry is a sum the database computes in 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > 3155760000 / unit) return std::nullopt;
  return n * unit;
}

// The grant and lifetime a `token create` asks for, or why it cannot be issued.
std::expected<std::pair<db::Grant, std::optional<std::int64_t>>, std::string> create_request(const Cli& cli) {
  db::Grant grant{cli.admin ? core::Role::admin : core::Role::push, std::nullopt};
  if (cli.role) {
    auto role = core::parse_role(*cli.role);
    if (!role) return std::unexpected("--role must be read, push or admin, not " + core::quote(*cli.role));
    if (cli.admin && *role != core::Role::admin)
      return std::unexpected("--admin and --role " + *cli.role + " disagree");
    grant.role = *role;
  }
  if (!cli.games.empty()) {
    // The admin pages show every game: a limit there would promise what it cannot keep.
    if (grant.role == core::Role::admin) return std::unexpected("an admin token cannot be limited to games");
    for (const auto& g : cli.games)
      if (server::api::check_name(g, "game")) return std::unexpected("--game " + core::quote(g) + ": [A-Za-z0-9._-], 1-64 chars");
    grant.games = cli.games;
  }
  std::optional<std::int64_t> lifetime;
  if (cli.expires) {
    lifetime = parse_duration(*cli.expires);
    if (!lifetime)
      return std::unexpected("--expires must be a positive number of s, m, h, d or w (e.g. 90d), not " +
                             core::quote(*cli.expires));
  }
  return std::pair{std::move(grant), lifetime};
}

int token_create(db::Connection& c, const Cli& cli) {
  auto request = create_request(cli);
  if (!request) return fail(request.error());
  auto token = db::create_token(c, cli.name, "admin", request->second, request->first);
  if (!token) return fail(token.error().message);
  out(*token);
  // A token that never reached stdout is lost: no hint, no success.
  if (auto err = flush_stdout()) return fail(*err);
  std::fprintf(stderr, "(shown once \u2014 give it to %s; they run `zelvo login` with it)\n",
               cli.name.c_str());
  return 0;
}

int token_revoke(db::Connection& c, const Cli& cli) {
  if (cli.id) {
    auto revoked = db::revoke_token_id(c, *cli.id);
    if (!revoked) return fail(revoked.error().message);
    if (!*revoked) return fail("no active token with id " + std::to_string(*cli.id));
    out("revoked token " + std::to_string(*cli.id) + " of " + **revoked);
    return 0;
  }
  auto revoked = db::revoke_token(c, cli.name);
  if (!revoked) return fail(revoked.error().message);
  if (!*revoked) return fail("no active token for " + core::quote(cli.name));
  out("revoked all of " + cli.name + "'s tokens");
  return 0;
}

std::string token_status(const db::TokenInfo& t, std::int64_t now) {
  if (t.revoked) return "revoked";
  if (!t.expires_at) return "active";
  if (*t.expires_at <= now) return "expired";
  return "expires in " + std::to_string((*t.expires_at - now) / 86400) + "d";
}

// "*" for every game (no game name can be "*"), else the games joined by commas.
std::string games_text(const std::optional<std::vector<std::string>>& games) {
  return games ? db::games_column(games).value_or("") : "*";
}

int token_list(db::Connection& c) {
  std::int64_t now = core::unix_now();
  auto tokens = db::list_tokens(c);
  if (!tokens) return fail(tokens.error().message);
  for (const auto& t : *tokens)
    out(std::to_string(t.id) + "\t" + t.name + "\t" + t.source + "\t" + std::string(core::role_name(t.role)) + "\t" +
        games_text(t.games) + "\t" + token_status(t, now) + "\tcreated " + core::age_at(t.created_at, now) +
        "\tlast used " + (t.last_used_at ? core::age_at(*t.last_used_at, now) : std::string("never")));
  return 0;
}

int run_token(const db::Location& meta, const Cli& cli, const CLI::App& create,
              const CLI::App& revoke) {
  // A name that `token list` or the pages could not show faithfully is refused before
  // anything is created.
  if (create.parsed())
    if (auto problem = server::api::token_name_problem(cli.name)) return fail(*problem);
  std::error_code ec;
  if (!meta.url) {
    std::filesystem::create_directories(meta.root, ec);  // mode 0777 before the umask
    if (ec) return fail(core::system_error_text(ec.value()));
  }
  auto conn = db::open(meta);
  if (!conn) return fail(conn.error().message);
  if (create.parsed()) return token_create(**conn, cli);
  if (revoke.parsed()) return token_revoke(**conn, cli);
  return token_list(**conn);
}

// Copies the store's meta.sqlite into an empty PostgreSQL database.
int run_migrate(const std::filesystem::path& root, const std::string& url) {
  if (!server::is_database_url(url)) return fail("--to-postgres must be a postgresql:// URL");
  const db::Location target{root, url};
  std::error_code ec;
  if (!std::filesystem::exists(root / "meta.sqlite", ec))
    return fail("no meta.sqlite in " + core::quote(root.string()) + " to copy");
  auto from = db::open_sqlite(root);
  if (!from) return fail(from.error().message);
  auto to = db::open(target);
  if (!to) return fail(to.error().message);
  auto copied = db::copy_metadata(**from, **to);
  if (!copied) return fail(copied.error().message);
  std::string line = "copied";
  for (std::size_t i = 0; i < copied->size(); ++i)
    line += (i == 0 ? " " : ", ") + std::to_string((*copied)[i].second) + " " + (*copied)[i].first;
  out(line + " to " + db::describe(target));
  return 0;
}

}  // namespace

// Starts the HTTP server with the merged settings; returns the exit status.
static int run_serve(const ServeSettings& s) {
  auto fd = server::bind_listener(s.addr);
  if (!fd) return fail("binding " + s.addr + ": " + fd.error());
  std::optional<int> metrics_fd;
  if (s.metrics_addr) {
    auto bound = server::bind_listener(*s.metrics_addr);
    if (!bound) return fail("binding " + *s.metrics_addr + ": " + bound.error());
    metrics_fd = *bound;
  }
  out("serving " + s.root + " on http://" + s.addr);
  if (s.metrics_addr) out("metrics on http://" + *s.metrics_addr + "/metrics");
  // A supervisor or a log pipe must see the line at once.
  if (auto err = flush_stdout()) return fail(*err);
  auto stopped = server::run(
      *fd, server::ServeOptions{s.root, s.daily_gc, s.app_gc, s.p4, s.webhook, s.max_connections,
                                s.max_inflight_bytes, s.admin, s.access_log, s.shutdown_timeout, s.database_url,
                                s.db_pool, s.object_store, s.durable, s.gc_check_interval,
                                instance_name(":" + s.addr.substr(s.addr.rfind(':') + 1)), metrics_fd,
                                s.client_limits});
  if (!stopped) return fail(stopped.error());
  out("stopped");
  if (auto err = flush_stdout()) return fail(*err);
  // Work that outlived the timeout still runs on other threads over state that must not be
  // torn down under it: leave without running destructors. Stored files are whole either
  // way (temp name, then rename).
  if (*stopped == server::Stopped::abandoned) std::_Exit(0);
  return 0;
}

// Reads the whole store at root against the registry and prints what is damaged; returns 0
// when everything is sound, 1 when anything is not (or the scrub could not run).
// Backs up a store on SQLite into dest and prints the report; returns the exit status.
static int run_backup(const db::Location& meta, const server::ObjectStoreConfig& content, const backup::Options& o) {
  if (meta.url || content.url)
    return fail("backup copies meta.sqlite and the store directory; this server keeps its metadata in "
                "PostgreSQL: back that up with pg_dump (see docs/single-server.md)");
  auto report = backup::run(meta.root, o);
  if (!report) return fail(report.error().message);
  out(backup::report_text(*report, o));
  if (auto err = flush_stdout()) return fail(*err);
  return report->damaged.empty() ? 0 : 1;
}

static int run_scrub(const db::Location& meta, const server::ObjectStoreConfig& content, const scrub::Options& opts) {
  if (content.url) return fail("scrub reads a local store; this one keeps its content in " + *content.url);
  // Checks an existing store: creates neither its directories nor a database.
  std::error_code ec;
  for (const char* sub : {"objects", "manifests"})
    if (!std::filesystem::is_directory(meta.root / sub, ec))
      return fail("store " + core::quote(meta.root.string()) + ": no " + sub + " directory");
  if (!meta.url && !std::filesystem::exists(meta.root / "meta.sqlite", ec))
    return fail("no meta.sqlite in " + core::quote(meta.root.string()));
  auto store = server::disk::LocalStore::open(meta.root);
  if (!store) return fail(store.error().message);
  auto pool = db::Pool::open(meta, 1);
  if (!pool) return fail(pool.error().message);
  auto report = scrub::run(*store, **pool, opts);
  if (!report) return fail(report.error().message);
  for (const auto& line : scrub::report_lines(*report)) out(line);
  if (auto err = flush_stdout()) return fail(*err);
  return report->sound() ? 0 : 1;
}

// Opens the pool and the object store the offline commands below work on; prints the error.
static std::optional<std::pair<std::unique_ptr<db::Pool>, std::unique_ptr<server::S3Store>>> object_store_of(
    const db::Location& meta, const server::ObjectStoreConfig& where) {
  auto pool = db::Pool::open(meta, 2);
  if (!pool) {
    fail(pool.error().message);
    return std::nullopt;
  }
  auto store = server::open_object_store(where, **pool, server::GcOptions{}.grace);
  if (!store) {
    fail(store.error());
    return std::nullopt;
  }
  return std::pair{std::move(*pool), std::move(*store)};
}

// Copies the local store at root into the object store; returns the exit status.
static int run_copy_in(const db::Location& meta, const server::ObjectStoreConfig& target) {
  std::error_code ec;
  if (!std::filesystem::is_directory(meta.root / "objects", ec))
    return fail("store " + core::quote(meta.root.string()) + ": no objects directory");
  auto local = server::disk::LocalStore::open(meta.root);
  if (!local) return fail(local.error().message);
  auto opened = object_store_of(meta, target);
  if (!opened) return 1;
  auto report = server::copy_to_object_store(*local, *opened->second);
  if (!report) return fail(report.error().message);
  for (const auto& line : server::copy_lines(*report)) out(line);
  if (auto err = flush_stdout()) return fail(*err);
  return report->damaged.empty() ? 0 : 1;
}

// Lists the object store and reconciles the index with it; returns 0 when both agreed.
static int run_reconcile(const db::Location& meta, const server::ObjectStoreConfig& where) {
  auto opened = object_store_of(meta, where);
  if (!opened) return 1;
  auto report = server::reconcile(*opened->second);
  if (!report) return fail(report.error().message);
  for (const auto& line : server::reconcile_lines(*report)) out(line);
  if (auto err = flush_stdout()) return fail(*err);
  return report->sound() ? 0 : 1;
}

// Runs one sweep of the store at root and prints its report; returns the exit status.
static int run_gc(const db::Location& meta, const server::ObjectStoreConfig& content, const server::GcOptions& opts) {
  // A local store's directory is checked before the database it holds.
  if (!content.url)
    if (auto local = server::disk::LocalStore::open(meta.root); !local) return fail(local.error().message);
  // The command's own connection, on a worker of its own like the server's.
  auto pool = db::Pool::open(meta, 1);
  if (!pool) return fail(pool.error().message);
  auto store = server::open_content_store(meta.root, content, **pool, opts.grace);
  if (!store) return fail(store.error());
  auto report = gc::run_recorded(**store, **pool, opts, instance_name(" (gc command)"));
  if (!report) return fail(report.error().message);
  out(gc::command_report(*report, opts.dry_run));
  if (auto err = flush_stdout()) return fail(*err);
  return 0;
}

int main(int argc, char** argv) {
  Cli cli;
  CLI::App app{"", "zelvo-server"};
  app.set_version_flag("-V,--version", server::kVersion);
  app.require_subcommand(1);
  app.add_option("--config", cli.config, "Server configuration file (also ZELVO_SERVER_CONFIG)")
      ->type_name("PATH");
  app.add_option("--root", cli.root, "Store directory (created if missing)")->type_name("ROOT");
  app.add_option("--database", cli.database,
                 "Keep the metadata in this PostgreSQL database (postgresql://USER@HOST:PORT/DB; "
                 "password from PGPASSWORD or ~/.pgpass) instead of meta.sqlite in the store")
      ->type_name("URL");
  app.add_option("--object-store", cli.object_store,
                 "Keep chunks and manifests in this S3-compatible bucket (s3://BUCKET[/PREFIX], "
                 "s3+http(s)://HOST:PORT/BUCKET[/PREFIX]; credentials from AWS_ACCESS_KEY_ID and "
                 "AWS_SECRET_ACCESS_KEY) instead of the store directory; needs --database")
      ->type_name("URL");
  app.add_option("--cache-dir", cli.cache_dir,
                 "Keep a bounded cache of the object store's objects in this directory, one per instance "
                 "([object_store] cache_size bounds it)")
      ->type_name("DIR");

  // fallthrough() lets --config and --root follow the command name.
  auto* serve =
      app.add_subcommand("serve",
                         "Run the server (plain HTTP \u2014 put a TLS proxy like Caddy in front)")
          ->fallthrough();
  serve->add_option("--addr", cli.addr, "Bind address; 127.0.0.1 assumes a local reverse proxy")
      ->type_name("ADDR");
  serve
      ->add_option("--p4", cli.p4,
                   "Enable `zelvo login --p4`: validate Helix tickets against this P4PORT, "
                   "e.g. ssl:perforce.example.com:1666 (needs the p4 CLI)")
      ->type_name("P4PORT");
  serve
      ->add_option("--metrics-addr", cli.metrics_addr,
                   "Also serve GET /metrics, without a token, on this address (a bare port means "
                   "127.0.0.1)")
      ->type_name("ADDR");
  serve->add_flag("--no-gc", cli.no_gc, "Disable the daily garbage collection sweep");
  serve
      ->add_option("--webhook", cli.webhook,
                   "POST build pushes and stream moves to this webhook URL (payload works with "
                   "Slack and Discord incoming webhooks out of the box)")
      ->type_name("URL");
  add_gc_args(serve, cli);

  auto* gc = app.add_subcommand(
                    "gc", "Sweep unreferenced builds and chunks now (safe while the server runs)")
                 ->fallthrough();
  add_gc_args(gc, cli);
  gc->add_flag("--dry-run", cli.dry_run, "Report what would be deleted without deleting anything");

  auto* scrub_cmd =
      app.add_subcommand("scrub", "Read every chunk and manifest and check them against their names "
                                  "(safe while the server runs); exit 1 when anything is damaged")
          ->fallthrough();
  scrub_cmd->add_flag("--repair", cli.repair,
                      "Remove damaged objects so the next push heals them, and flag the builds they "
                      "belong to broken");
  scrub_cmd->add_option("--rate", cli.rate, "Read at most this many MB (1,000,000 bytes) a second; 0: no limit")
      ->type_name("MB/s")
      ->transform(kRate)
      ->capture_default_str();

  auto* backup_cmd =
      app.add_subcommand("backup", "Copy the metadata and the store into DEST while the server runs, for a "
                                   "server to serve again (on SQLite; a rerun copies only what is new)")
          ->fallthrough();
  backup_cmd->add_option("DEST", cli.backup_dest, "Directory to back up into (created if missing)")
      ->required()
      ->type_name("");
  backup_cmd->add_flag("--metadata-only", cli.metadata_only, "Copy meta.sqlite alone, not the chunks and manifests");

  auto* migrate = app.add_subcommand("migrate", "Move the metadata or the content to another engine")
                      ->fallthrough();
  auto* to_pg = migrate->add_option("--to-postgres", cli.to_postgres,
                                    "Copy meta.sqlite into this empty PostgreSQL database "
                                    "(postgresql://USER@HOST:PORT/DB; stop the server first)")
                    ->type_name("URL");
  auto* to_os = migrate->add_option("--to-object-store", cli.to_object_store,
                                    "Copy the store's chunks and manifests into this bucket and record them in the "
                                    "metadata database (needs --database); a rerun copies only what is missing")
                    ->type_name("URL");
  to_pg->excludes(to_os);
  migrate->require_option(1);
  auto* reconcile = app.add_subcommand("reconcile",
                                       "List the object store and make the metadata database's record of it agree: "
                                       "adopt unknown objects, flag missing ones");

  auto* token = app.add_subcommand("token", "Manage access tokens")->fallthrough();
  token->require_subcommand(1);
  auto* create =
      token
          ->add_subcommand("create",
                           "Issue a token for a person; prints it once, stores only its hash")
          ->fallthrough();
  create->add_option("NAME", cli.name)->required()->type_name("");
  create->add_flag("--admin", cli.admin,
                   "Admin tokens can also sign in to the web admin UI at /admin");
  create->add_option("--role", cli.role,
                     "read: pull and look around; push (the default): also upload, move streams and flag "
                     "builds; admin: everything, the web admin UI included")
      ->type_name("read|push|admin");
  create->add_option("--game", cli.games, "Limit the token to this game (repeat for several; default: every game)")
      ->type_name("GAME")
      ->allow_extra_args(false);
  create->add_option("--expires", cli.expires, "Let the token expire after this long, e.g. 90d, 12h, 2w")
      ->type_name("DURATION");
  auto* revoke =
      token->add_subcommand("revoke", "Invalidate a person's token immediately")->fallthrough();
  auto* revoke_name = revoke->add_option("NAME", cli.name, "Revoke every token of this person")->type_name("");
  auto* revoke_id = revoke->add_option("--id", cli.id, "Revoke only the token with this id (see token list)")
                        ->type_name("N");
  revoke_name->excludes(revoke_id);
  revoke->require_option(1);
  token->add_subcommand("list")->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version report success; every real parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // Nothing touches the disk before the configuration has loaded and the root is known.
  auto cfg = server::load_config(cli.config);
  if (!cfg) return fail(cfg.error());
  auto root = cli.root ? cli.root : cfg->root;
  if (!root) return fail("root is required (set it in server.toml or pass --root)");
  db::Location meta{*root, cli.database ? cli.database : cfg->database.url};
  if (meta.url && !server::is_database_url(*meta.url))
    return fail("--database must be a postgresql:// URL, not " + db::describe(meta));

  server::ObjectStoreConfig content = cfg->object_store;
  if (cli.object_store) content.url = cli.object_store;
  if (cli.cache_dir) content.cache_dir = cli.cache_dir;

  if (serve->parsed()) {
    ServeSettings s;
    s.object_store = content;
    s.root = *root;
    s.database_url = meta.url;
    s.db_pool = cfg->database.pool.value_or(8);
    s.addr = cli.addr.value_or(cfg->addr.value_or("127.0.0.1:7770"));
    s.app_gc = server::merge_gc(cli.keep_days, cli.keep_history, cfg->gc, false);
    if (!cli.no_gc && cfg->gc.enabled.value_or(true)) s.daily_gc = s.app_gc;
    if (cfg->gc.check_interval) s.gc_check_interval = std::chrono::seconds(*cfg->gc.check_interval);
    if (auto port = cli.p4 ? cli.p4 : cfg->p4) {
      s.p4 = server::P4{.port = *port};
      if (cfg->p4_timeout) s.p4->timeout = std::chrono::seconds(*cfg->p4_timeout);
      if (cfg->p4_role) s.p4->role = *cfg->p4_role;
      s.p4->games = cfg->p4_games;
    }
    s.webhook = cli.webhook ? cli.webhook : cfg->webhook;
    s.max_connections = cfg->max_connections;
    s.max_inflight_bytes = cfg->max_inflight_bytes;
    s.admin = server::admin_options(*cfg);
    s.client_limits = server::client_limits(*cfg);
    s.access_log = cfg->access_log;
    if (cfg->shutdown_timeout) s.shutdown_timeout = std::chrono::seconds(*cfg->shutdown_timeout);
    s.durable = cfg->durable.value_or(true);
    if (auto m = cli.metrics_addr ? cli.metrics_addr : cfg->metrics_addr)
      s.metrics_addr = server::metrics_listen_address(*m);
    return run_serve(s);
  }
  if (migrate->parsed() && cli.to_object_store) {
    server::ObjectStoreConfig target = cfg->object_store;
    target.url = cli.to_object_store;
    return run_copy_in(meta, target);
  }
  if (reconcile->parsed()) return run_reconcile(meta, content);
  if (migrate->parsed()) {
    int rc = run_migrate(*root, *cli.to_postgres);
    if (auto err = flush_stdout(); rc == 0 && err) return fail(*err);
    return rc;
  }
  if (backup_cmd->parsed())
    return run_backup(meta, content, backup::Options{.dest = cli.backup_dest, .metadata_only = cli.metadata_only});
  if (scrub_cmd->parsed())
    return run_scrub(meta, content, scrub::Options{.repair = cli.repair, .rate = cli.rate});
  if (gc->parsed())
    return run_gc(meta, content, server::merge_gc(cli.keep_days, cli.keep_history, cfg->gc, cli.dry_run));
  int rc = run_token(meta, cli, *create, *revoke);
  if (auto err = flush_stdout(); rc == 0 && err) return fail(*err);
  return rc;
}
