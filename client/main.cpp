// zelvo: the client. Pushes directories to a zelvo server as builds, pulls builds into
// directories, and lists streams, builds and stream history. Errors are one "error: " line on
// standard error and exit status 1; usage errors are the parser's message and status 2.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/config.hpp"
#include "client/http.hpp"
#include "client/listings.hpp"
#include "client/login.hpp"
#include "client/os/console.hpp"
#include "client/progress.hpp"
#include "client/pull.hpp"
#include "client/push.hpp"
#include "core/format.hpp"

namespace {

// Messages carry the server's texts (error bodies, names, paths): never raw to a terminal.
int fail(const std::string& message) {
  // The message goes through core::printable before printing; the returned 1 is the exit status
  // callers pass on.
  std::fprintf(stderr, "error: %s\n", core::printable(message).c_str());
  return 1;
}

std::optional<std::string> env(const char* name) { return client::os::env(name); }

// Reads a token from standard input: its first line, without the line end. On a terminal the
// typing is not echoed.
std::string read_token_from_stdin() {
  std::string line = client::os::read_secret_line("token: ");
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// Every option and flag of every subcommand lands in this one struct; the defaults here are the
// ones the help texts name.
struct Cli {
  std::optional<std::string> server;
  // Attempts after a failure, which the parser limits to 0 through 100.
  int retries = 4;
  // Parallel transfers, which the parser limits to 1 through 256.
  unsigned jobs = 8;
  bool json = false;
  // login
  std::optional<std::string> token;
  bool p4 = false;
  // push and pull
  std::string dir;
  std::string game, platform;
  std::optional<std::string> version, revision, config, stream, build;
  bool remove_extra = false;
  bool portable_names = false;
  // The parser allows only "keep" or "copy", and anything but "copy" maps to LinkMode::keep.
  std::string links = "keep";
  bool allow_empty = false, allow_outside_links = false, keep_partial = false;
  bool no_cache = false, verify = false, stats = false;
  // listings
  std::optional<std::string> list_game, list_platform, list_version;
  std::optional<std::uint32_t> limit;
  std::string history_stream;
};

std::string summary(const char* verb, const core::ChunkHash& id, std::uint64_t files, std::uint64_t bytes,
                    std::uint64_t new_chunks, std::uint64_t new_bytes, const char* new_word, std::uint64_t reused,
                    std::uint64_t unread, double secs) {
  // new_word names the new chunks, "new" for a push and "downloaded" for a pull, as in "... 2
  // chunks downloaded (...), 5 reused, 1 files skipped unread, ...".
  return std::string(verb) + " " + id.to_hex() + ": " + std::to_string(files) + " files, " + core::fmt_bytes(bytes) +
         ", " + std::to_string(new_chunks) + " chunks " + new_word + " (" + core::fmt_bytes(new_bytes) + "), " +
         std::to_string(reused) + " reused, " + std::to_string(unread) + " files skipped unread, " +
         client::fmt_duration(secs);
}

// The --stats line: what was read of the local files.
std::string stats_line(std::uint64_t files_read, std::uint64_t bytes_read, std::uint64_t unread) {
  // The same skipped count as in the summary line, repeated beside what was read.
  return "stats: " + std::to_string(files_read) + " files read whole, " + std::to_string(bytes_read) + " bytes read, " +
         std::to_string(unread) + " files skipped unread";
}

// A token travels in a header: anything but visible ASCII would break (or forge) the request.
bool plausible_token(const std::string& t) {
  // Only bytes from "!" to "~" pass. Bytes of 0x80 and above fail whether char is signed
  // (negative, so below the space) or unsigned (above "~").
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c > ' ' && c <= '~'; });
}

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 arguments on every system (Windows hands the code page's otherwise).
  std::vector<std::string> args = client::os::start_console(argc, argv);
  // CLI11 wants mutable char pointers. These point into args, which must outlive the parse.
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  Cli cli;
  CLI::App app{"zelvo: push builds to a zelvo server and pull them back", "zelvo"};
  app.set_version_flag("-V,--version", "0.1.0");
  // On Windows CLI11 would read /x as an option: a path from the drive's root is a path.
  app.allow_windows_style_options(false);
  // Exactly one subcommand is required: with none, or with two, parsing fails with a usage error.
  app.require_subcommand(1);
  // --server and --retries belong to the app, and each subcommand's fallthrough lets them follow
  // the subcommand name as well.
  app.add_option("--server", cli.server, "Server URL (also ZELVO_SERVER_URL; default: the one `zelvo login` kept)")
      ->type_name("URL");
  app.add_option("--retries", cli.retries, "Attempts after a network error or a server error (default 4)")
      ->type_name("N")
      ->check(CLI::Range(0, 100));

  auto* login = app.add_subcommand(
                       "login",
                       "Keep a server URL and access token in ~/.config/zelvo/config.toml (on Windows "
                       "%APPDATA%\\zelvo\\config.toml; ZELVO_TOKEN overrides it)")
                    ->fallthrough();
  login
      ->add_option("--token", cli.token,
                   "Access token; `-`, or leaving it out, reads it from standard input (a prompt without echo "
                   "on a terminal), so it need not appear on a command line")
      ->type_name("TOKEN");
  // Combining --p4 with --token is refused after parsing.
  login->add_flag("--p4", cli.p4, "Trade your Perforce login ticket (read with the p4 program) for a token");

  auto* push = app.add_subcommand("push", "Upload a directory as a build")->fallthrough();
  // An empty type name keeps the placeholder out of the help line.
  push->add_option("DIR", cli.dir, "Directory to upload")->required()->type_name("");
  push->add_option("--game", cli.game, "Game name")->required()->type_name("G");
  push->add_option("--platform", cli.platform, "Platform name")->required()->type_name("P");
  push->add_option("--version", cli.version, "Version label, unique per game and platform")->type_name("V");
  push->add_option("--revision", cli.revision, "Source revision")->type_name("R");
  push->add_option("--config", cli.config, "Build configuration")->type_name("C");
  push->add_option("--stream", cli.stream, "Point this stream at the build once it is pushed")->type_name("S");
  push->add_option("--jobs", cli.jobs, "Parallel uploads (default 8)")->type_name("K")->check(CLI::Range(1, 256));
  push->add_flag("--portable-names", cli.portable_names,
                 "Refuse, rather than warn about, paths Windows cannot hold");
  push->add_option("--links", cli.links,
                   "keep: push symbolic links as links (default); copy: push a link to a file as that file")
      ->type_name("MODE")
      ->check(CLI::IsMember({"keep", "copy"}));
  push->add_flag("--allow-empty", cli.allow_empty, "Push a directory that holds no files too");
  push->add_flag("--no-cache", cli.no_cache,
                 "Read every file, rather than trusting the cache of files unchanged since the last push (the cache is written afresh)");
  push->add_flag("--stats", cli.stats, "Print a line saying how many files and bytes were read");

  auto* pull = app.add_subcommand("pull", "Make a directory hold a build")->fallthrough();
  pull->add_option("DIR", cli.dir, "Directory to fill (created if missing)")->required()->type_name("");
  pull->add_option("--game", cli.game, "Game name")->required()->type_name("G");
  pull->add_option("--platform", cli.platform, "Platform name")->required()->type_name("P");
  auto* pull_stream = pull->add_option("--stream", cli.stream, "Pull the build this stream points at")->type_name("S");
  auto* pull_build = pull->add_option("--build", cli.build, "Pull this build id")->type_name("ID");
  // --stream and --build exclude each other; needing one of them is checked after parsing.
  pull_stream->excludes(pull_build);
  pull->add_option("--jobs", cli.jobs, "Parallel downloads (default 8)")->type_name("K")->check(CLI::Range(1, 256));
  pull->add_flag("--delete", cli.remove_extra, "Remove files the build does not list");
  pull->add_flag("--portable-names", cli.portable_names,
                 "Refuse a build Windows cannot hold, as on Windows, before writing anything");
  pull->add_option("--links", cli.links,
                   "keep: make the build's symbolic links (default); copy: copies of what they lead to instead")
      ->type_name("MODE")
      ->check(CLI::IsMember({"keep", "copy"}));
  pull->add_flag("--allow-outside-links", cli.allow_outside_links,
                 "Make links whose target is absolute or leads out of the directory too");
  pull->add_flag("--keep-partial", cli.keep_partial,
                 "Keep the temporary files of a failed or interrupted pull, for a rerun to resume from");
  pull->add_flag("--verify", cli.verify,
                 "Read every file, rather than trusting the directory's state of what earlier pulls wrote, and repair what differs");
  // Both --verify and --no-cache are plain flags, and giving both acts as --no-cache.
  pull->add_flag("--no-cache", cli.no_cache, "As --verify, and keep no state in the directory");
  pull->add_flag("--stats", cli.stats, "Print a line saying how many files and bytes were read");

  auto* verify = app.add_subcommand("verify", "Check every file of a pulled directory against the build it holds")->fallthrough();
  verify->add_option("DIR", cli.dir, "A directory a pull filled")->required()->type_name("");

  auto* streams = app.add_subcommand("streams", "List streams")->fallthrough();
  streams->add_option("--game", cli.list_game, "Only this game's streams")->type_name("G");
  streams->add_flag("--json", cli.json, "Print the server's JSON records");

  auto* builds = app.add_subcommand("builds", "List builds, newest first")->fallthrough();
  builds->add_option("--game", cli.list_game, "Only this game")->type_name("G");
  builds->add_option("--platform", cli.list_platform, "Only this platform")->type_name("P");
  builds->add_option("--version", cli.list_version, "Only this version label")->type_name("V");
  builds->add_option("--limit", cli.limit, "At most this many (server default 100)")->type_name("N");
  builds->add_flag("--json", cli.json, "Print the server's JSON records");

  auto* history = app.add_subcommand("history", "List the builds a stream pointed at, newest first")->fallthrough();
  history->add_option("STREAM", cli.history_stream, "Stream name")->required()->type_name("");
  history->add_option("--game", cli.list_game, "Game name")->required()->type_name("G");
  history->add_option("--platform", cli.list_platform, "Platform name")->required()->type_name("P");
  history->add_option("--limit", cli.limit, "At most this many (server default 10, at most 100)")->type_name("N");
  history->add_flag("--json", cli.json, "Print the server's JSON records");

  try {
    app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
    // Thrown as a ParseError so that it exits with status 2, like the parser's own errors.
    if (pull->parsed() && !cli.stream && !cli.build) throw CLI::RequiredError("--stream or --build");
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error; help and version give 0, and anything
    // else becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // HTTP is set up once, before any Http is made.
  client::init_http();
  auto path = client::config_path();
  if (!path) return fail(path.error().message);
  // Settings are loaded for every subcommand, so an unreadable config file fails even a listing.
  auto saved = client::load_settings(*path);
  if (!saved) return fail(saved.error().message);

  client::Remote remote;
  remote.retries = cli.retries;
  // The server comes from --server, else from ZELVO_SERVER_URL, else from the saved settings.
  if (auto s = cli.server ? cli.server : env("ZELVO_SERVER_URL") ? env("ZELVO_SERVER_URL") : saved->server)
    remote.server = client::normalise_server(*s);
  // With no server from any source, the run ends before any subcommand, login included.
  if (remote.server.empty())
    return fail("no server: run `zelvo login --server URL`, or pass --server or set ZELVO_SERVER_URL");

  // Login runs before the token checks below, so it works with no token saved, and it ignores
  // ZELVO_TOKEN and the saved token.
  if (login->parsed()) {
    std::string token;
    // The --p4 login trades the ticket first; its token then goes through the same checks as a
    // typed one.
    if (cli.p4) {
      if (cli.token) return fail("--p4 and --token do not go together");
      auto ticket = client::read_p4_ticket();
      if (!ticket) return fail(ticket.error().message);
      // This Http carries no token yet: the ticket alone stands for the user.
      client::Http http(remote);
      auto reply = client::login_p4(http, *ticket);
      if (!reply) return fail(reply.error().message);
      token = reply->token;
    } else if (cli.token && *cli.token != "-") {
      token = *cli.token;
    } else {
      // "-", or no --token at all: standard input (a prompt without echo on a terminal).
      token = read_token_from_stdin();
    }
    // An empty token, such as an empty line on standard input, is refused before the server is
    // asked.
    if (token.empty()) return fail("no token given");
    if (!plausible_token(token)) return fail("that is not an access token: it holds spaces or control characters");
    remote.token = token;
    // The token is checked with /whoami before it is saved, so a token the server refuses is never
    // kept.
    client::Http http(remote);
    auto who = client::whoami(http);
    if (!who) return fail(who.error().message);
    // The server is saved with the token, so later commands find it without --server.
    client::Settings keep{remote.server, token};
    if (auto ok = client::save_settings(*path, keep); !ok) return fail(ok.error().message);
    // The whole line goes through core::printable, since the server URL and the name come from
    // outside.
    std::printf("%s\n", core::printable("logged in to " + remote.server + " as " + client::whoami_text(*who)).c_str());
    return 0;
  }

  // ZELVO_TOKEN wins over the saved token, but only for commands other than login.
  if (auto t = env("ZELVO_TOKEN")) remote.token = *t;
  else if (saved->token) remote.token = *saved->token;
  if (remote.token.empty())
    return fail("not logged in: run `zelvo login --server URL --token TOKEN` (or `--p4`), or set ZELVO_TOKEN");
  // A token from ZELVO_TOKEN never passed login's check, so it is checked here.
  if (!plausible_token(remote.token))
    return fail("the access token holds spaces or control characters: run `zelvo login` again");

  // Whether standard error (descriptor 2) is a terminal; this is handed to each Progress.
  const bool tty = client::os::is_terminal(2);
  // hardware_concurrency may report 0 when it cannot tell, so at least one hasher is used.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  if (push->parsed()) {
    client::PushOptions o;
    o.dir = cli.dir;
    o.meta = core::BuildMeta{cli.game, cli.platform, cli.version, cli.revision, cli.config};
    o.stream = cli.stream;
    o.jobs = cli.jobs;
    // Hashing threads follow the core count, while uploads follow --jobs.
    o.hashers = cores;
    o.portable_names = cli.portable_names;
    o.links = cli.links == "copy" ? client::LinkMode::copy : client::LinkMode::keep;
    o.allow_empty = cli.allow_empty;
    o.use_cache = !cli.no_cache;
    client::Progress progress("hashing", "new", tty);
    auto r = client::push(remote, o, progress);
    // Progress is stopped before the summary is printed and before its elapsed time is read.
    progress.stop();
    if (!r) return fail(r.error().message);
    // A cache problem is only a warning: the push itself succeeded.
    if (!r->cache_warning.empty()) std::fprintf(stderr, "warning: %s\n", core::printable(r->cache_warning).c_str());
    std::string line = summary("pushed", r->id, r->files, r->bytes, r->new_chunks, r->new_bytes, "new",
                               r->reused_chunks, r->skipped_unread, progress.elapsed());
    // The stream name is added to the line and escaped with the rest.
    if (cli.stream) line += "; stream " + *cli.stream + " points at it";
    std::printf("%s\n", core::printable(line).c_str());
    // The --stats line is plain numbers, printed without escaping.
    if (cli.stats) std::printf("%s\n", stats_line(r->files_read, r->bytes_read, r->skipped_unread).c_str());
    return 0;
  }

  if (pull->parsed()) {
    client::PullOptions o;
    o.dir = cli.dir;
    o.game = cli.game;
    o.platform = cli.platform;
    o.stream = cli.stream;
    o.build = cli.build;
    o.jobs = cli.jobs;
    o.hashers = cores;
    o.remove_extra = cli.remove_extra;
    o.portable_names = cli.portable_names;
    o.links = cli.links == "copy" ? client::LinkMode::copy : client::LinkMode::keep;
    o.allow_outside_links = cli.allow_outside_links;
    o.keep_partial = cli.keep_partial;
    // --verify reads every file but still writes state; --no-cache neither trusts the state nor
    // writes it.
    o.use_state = !cli.verify && !cli.no_cache;
    o.write_state = !cli.no_cache;
    // Ctrl-C ends the pull between chunks, so it can remove its temporary files first.
    client::os::catch_interrupt();
    client::Progress progress("checking", "downloaded", tty);
    auto r = client::pull(remote, o, progress);
    progress.stop();
    // A failure while interrupted is reported as an interruption, whatever error pull returned.
    // fail's status 1 is not used.
    if (!r && client::os::interrupted()) {
      fail(o.keep_partial ? "interrupted; the temporary files are kept for a rerun" : "interrupted; nothing half-written is left");
      // kInterruptedStatus rather than 1, so a caller can tell an interruption from a failure.
      return client::os::kInterruptedStatus;
    }
    if (!r) return fail(r.error().message);
    // State problems, like cache problems on a push, are warnings after a successful pull.
    if (!r->state_warning.empty()) std::fprintf(stderr, "warning: %s\n", core::printable(r->state_warning).c_str());
    std::string line = summary("pulled", r->id, r->files, r->bytes, r->new_chunks, r->new_bytes, "downloaded",
                               r->reused_chunks, r->skipped_unread, progress.elapsed());
    // The count of removed files is added only with --delete.
    if (cli.remove_extra) line += ", " + std::to_string(r->removed) + " files removed";
    std::printf("%s\n", line.c_str());
    if (cli.stats) std::printf("%s\n", stats_line(r->files_read, r->bytes_read, r->skipped_unread).c_str());
    return 0;
  }

  if (verify->parsed()) {
    client::os::catch_interrupt();
    client::Progress progress("verifying", "downloaded", tty);
    auto r = client::verify(remote, cli.dir, cores, progress);
    progress.stop();
    if (!r && client::os::interrupted()) {
      fail("interrupted");
      return client::os::kInterruptedStatus;
    }
    if (!r) return fail(r.error().message);
    // Path order, each with what is wrong with it.
    std::vector<std::pair<std::string, const char*>> bad;
    for (const auto& p : r->missing) bad.emplace_back(p, "missing");
    for (const auto& p : r->changed) bad.emplace_back(p, "changed");
    // Pairs sort by path, then by label, so the two lists merge into one path order.
    std::sort(bad.begin(), bad.end());
    // Each line reads "missing PATH" or "changed PATH", escaped.
    for (const auto& [p, what] : bad) std::printf("%s\n", core::printable(std::string(what) + " " + p).c_str());
    std::printf("verified %s: %llu files, %s, %zu differ from the build\n", r->id.to_hex().c_str(),
                static_cast<unsigned long long>(r->files), core::fmt_bytes(r->bytes).c_str(), bad.size());
    // Any difference makes the exit status 1, the same as an error.
    return bad.empty() ? 0 : 1;
  }

  // Aggregate order is json, game, platform, version, limit, as ListOptions declares them.
  client::ListOptions lo{cli.json, cli.list_game, cli.list_platform, cli.list_version, cli.limit};
  client::Http http(remote);
  // Listings are the only subcommands left, and exactly one was parsed, so neither streams nor
  // builds means history.
  core::Result<std::string> out = streams->parsed() ? client::list_streams(http, lo)
                                  : builds->parsed() ? client::list_builds(http, lo)
                                                     : client::list_history(http, cli.history_stream, lo);
  if (!out) return fail(out.error().message);
  // Written as bytes, since the listings' text is already safe to print.
  std::fwrite(out->data(), 1, out->size(), stdout);
  // Tables already end with "\n"; the JSON, as the server sent it, gets a line end here.
  if (cli.json) std::fputc('\n', stdout);
  // Flushing surfaces a failed write, such as a closed pipe, as an error rather than a silent exit
  // 0.
  if (std::fflush(stdout) != 0) return fail("writing to standard output");
  return 0;
}
