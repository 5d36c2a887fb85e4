// The command line end to end: token commands, configuration precedence, exit statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server/db/open.hpp"
#include "tests/e2e/engine.hpp"
#include "tests/e2e/harness.hpp"

namespace {

using e2e::run_command;
using e2e::TempDir;
namespace fs = std::filesystem;

// The error when neither the config file nor --root gives a root.
const std::string kRootRequired =
    "error: root is required (set it in server.toml or pass --root)\n";

// The line token create prints on stderr after the token.
std::string hint(const std::string& name) {
  return "(shown once \u2014 give it to " + name + "; they run `zelvo login` with it)\n";
}

// Runs one statement on root's database (whichever engine the run uses) with name bound as
// ?1; expects it to change rows.
void exec_sql(const std::string& root, const std::string& sql, const std::string& name) {
  // Opens root's database with the engine this run uses, as database_url picks it.
  auto c = db::open(db::Location{root, e2e::database_url(root)});
  // An ASSERT in a helper returns from the helper only; the calling test goes on.
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto st = (*c)->prepare(sql);
  ASSERT_TRUE(st.has_value()) << st.error().message;
  auto done = st->bind_text(1, name).run();
  EXPECT_TRUE(done.has_value()) << done.error().message;
  // A statement that matched no row fails here, so a mistyped name is caught.
  EXPECT_GT((*c)->changes(), 0) << sql << " " << name;
}

// Makes a token through the command line; admin adds --admin.
void create(const std::string& root, const std::string& name, bool admin = false) {
  std::vector<std::string> args = {"--root", root, "token", "create", name};
  if (admin) args.push_back("--admin");
  auto r = run_command(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(TokenCommands, CreatePrintsOneTokenLineAndTheHintOnStderr) {
  TempDir t;
  // Two missing parent folders lie above the store.
  std::string root = t / "a/b/store";  // missing parents are created
  auto r = run_command({"--root", root, "token", "create", "ana", "--admin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two lowercase letters, '_', 64 hex digits and a line feed: 2 + 1 + 64 + 1 = 68 bytes, and
  // nothing else on stdout.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[a-z]{2}_[0-9a-f]{64}\n"))) << r.out;
  EXPECT_EQ(r.out.size(), 68u);
  EXPECT_EQ(r.err, hint("ana"));
  // A PostgreSQL run keeps no meta.sqlite in the root.
  if (!e2e::on_postgres()) {
    EXPECT_TRUE(fs::exists(root + "/meta.sqlite"));
  }

  // The same name may hold several tokens, and each one is new.
  auto again = run_command({"--root", root, "token", "create", "ana"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out, r.out);
}

TEST(TokenCommands, RevokeEndsEveryTokenOfTheNameOnce) {
  TempDir t;
  std::string root = t / "store";
  create(root, "ana");
  create(root, "ana", true);
  create(root, "bob");

  // One command ends both of ana's tokens, the admin one too; bob's stays active.
  auto first = run_command({"--root", root, "token", "revoke", "ana"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "revoked all of ana's tokens\n");
  EXPECT_EQ(first.err, "");

  // Nothing of ana is active now, so the second revoke fails with exit 1 and writes only to
  // stderr.
  auto second = run_command({"--root", root, "token", "revoke", "ana"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "error: no active token for \"ana\"\n");

  // The quote and backslash in the name are backslash-escaped inside the quotes.
  auto odd = run_command({"--root", root, "token", "revoke", "a\"b\\c"});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_EQ(odd.err, "error: no active token for \"a\\\"b\\\\c\"\n");

  // Rows of the same second come in the database's order, so compare them as a set.
  auto list = run_command({"--root", root, "token", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  std::vector<std::string> lines;
  // Splits stdout at each line feed; text after the last one would be dropped.
  for (std::size_t i = 0, j; (j = list.out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(list.out.substr(i, j - i));
  std::sort(lines.begin(), lines.end());
  // Columns: id, name, source, role, games ('*' for all), status, age and last use.
  EXPECT_EQ(lines, (std::vector<std::string>{"1\tana\tadmin\tpush\t*\trevoked\tcreated 0m ago\tlast used never",
                                             "2\tana\tadmin\tadmin\t*\trevoked\tcreated 0m ago\tlast used never",
                                             "3\tbob\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used never"}));
}

TEST(TokenCommands, ListShowsStatusAndAge) {
  TempDir t;
  std::string root = t / "store";
  // An empty store lists nothing, not even a header.
  auto empty = run_command({"--root", root, "token", "list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  struct Row {
    std::string name;
    bool admin;
    std::string set;  // moves the row in time; created_at also fixes the listing order
  };
  // The created_at values put the rows oldest first, matching the ids.
  const std::vector<Row> rows = {
      {"ana", true, "created_at = unixepoch() - 3*86400 - 100"},
      {"bob", false, "created_at = unixepoch() - 30*3600, expires_at = unixepoch() + 36*3600"},
      {"cid", false, "created_at = unixepoch() - 5*3600, expires_at = unixepoch() + 12*3600"},
      {"dan", false, "created_at = unixepoch() - 2*3600 - 100, expires_at = unixepoch() - 60"},
      {"eve", false, "created_at = unixepoch() - 600, expires_at = unixepoch() + 9*86400"},
  };
  // Each token's times are set right after it is made, by name.
  for (const auto& row : rows) {
    create(root, row.name, row.admin);
    exec_sql(root, "UPDATE tokens SET " + row.set + " WHERE name = ?1", row.name);
  }
  // eve is revoked while its expiry is 9 days ahead; its status reads revoked, not the expiry.
  ASSERT_EQ(run_command({"--root", root, "token", "revoke", "eve"}).exit_code, 0);

  auto r = run_command({"--root", root, "token", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Ages and times left are whole units rounded down: 30 hours ago reads 1d, 36 hours left
  // "expires in 1d", 12 hours left "expires in 0d", 2 hours and 100 seconds "2h", and 600 seconds
  // "10m".
  EXPECT_EQ(r.out,
            "1\tana\tadmin\tadmin\t*\tactive\tcreated 3d ago\tlast used never\n"
            "2\tbob\tadmin\tpush\t*\texpires in 1d\tcreated 1d ago\tlast used never\n"
            "3\tcid\tadmin\tpush\t*\texpires in 0d\tcreated 5h ago\tlast used never\n"
            "4\tdan\tadmin\tpush\t*\texpired\tcreated 2h ago\tlast used never\n"
            "5\teve\tadmin\tpush\t*\trevoked\tcreated 10m ago\tlast used never\n");
}

TEST(TokenCommands, LongListingArrivesWhole) {
  // randomblob() fills the token hashes.
  if (e2e::on_postgres()) GTEST_SKIP() << "fills its rows with SQLite's randomblob()";
  TempDir t;
  std::string root = t / "store";
  create(root, "first");
  // Far more than a pipe holds, so the output must be drained while the child runs.
  exec_sql(root,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
           "INSERT INTO tokens (name, token_hash, created_at) "
           "SELECT ?1 || i, randomblob(32), unixepoch() + i FROM n",
           "user");
  auto r = run_command({"--root", root, "token", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // 5001 lines: "first" and the 5000 added.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5001);
  EXPECT_TRUE(r.out.starts_with("1\tfirst\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used never\n"))
      << r.out.substr(0, 100);
  // The last row has id 5001 and the last name added.
  EXPECT_TRUE(r.out.ends_with("5001\tuser5000\tadmin\tpush\t*\tactive\tcreated 0m ago\tlast used never\n"));
}

TEST(Configuration, PrecedenceEndToEnd) {
  TempDir t;
  std::string missing = t / "missing.toml";
  std::string good = t / "good.toml";
  e2e::write_file(good, "root = \"" + (t / "from-file") + "\"\n");
  std::map<std::string, std::string> env_missing = {{"ZELVO_SERVER_CONFIG", missing}};

  // The variable names a missing file: an error even though --root is given.
  auto r = run_command({"--root", t / "cli", "token", "list"}, env_missing);
  // Exit 1, and the cli folder is never made: the config fails before anything is written.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: reading config " + missing + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(t / "cli"));

  // --config wins over the variable, and may follow the command name.
  r = run_command({"token", "list", "--config", good}, env_missing);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The root then comes from good.toml.
  EXPECT_TRUE(fs::exists(t / "from-file/meta.sqlite"));

  // The variable alone is read.
  r = run_command({"--root", t / "cli", "token", "list"}, {{"ZELVO_SERVER_CONFIG", good}});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // --root wins over the file's root.
  fs::remove_all(t / "from-file");
  fs::remove_all(t / "cli");
  // --root given after the subcommand still overrides the file's root.
  r = run_command({"--config", good, "token", "create", "ana", "--root", t / "cli"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!e2e::on_postgres()) {
    EXPECT_TRUE(fs::exists(t / "cli/meta.sqlite"));
  }
  // The file's root was not made.
  EXPECT_FALSE(fs::exists(t / "from-file"));
}

TEST(Configuration, BadFilesStopEveryCommandBeforeTheDisk) {
  TempDir t;
  std::string misspelled = t / "misspelled.toml";
  // keep-days with a dash is not a known key, and the parse error names it.
  e2e::write_file(misspelled, "[gc]\nkeep-days = 3\n");
  std::string negative = t / "negative.toml";
  e2e::write_file(negative, "[gc]\nkeep_days = -1\n");
  std::string no_root = t / "no-root.toml";
  // A config that sets addr but not root.
  e2e::write_file(no_root, "addr = \"127.0.0.1:1\"\n");
  std::string store = t / "store";

  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    std::string err_part;
  };
  // Cases: an unknown key, a negative keep_days, no root anywhere, and a folder given as the
  // config file; each fails the same way for token, serve or gc.
  const std::vector<Case> cases = {
      {{"--config", misspelled, "--root", store, "token", "list"},
       "error: parsing config " + misspelled + ": ",
       "\"keep-days\""},
      {{"serve", "--config", misspelled, "--root", store},
       "error: parsing config " + misspelled + ": ",
       "\"keep-days\""},
      {{"gc", "--root", store, "--config", negative},
       "error: parsing config " + negative + ": ",
       "gc.keep_days"},
      {{"--config", no_root, "token", "create", "ana"}, kRootRequired, ""},
      {{"--config", no_root, "serve"}, kRootRequired, ""},
      {{"--config", t.path().string(), "--root", store, "token", "list"},
       "error: reading config " + t.path().string() + ": Is a directory (os error 21)\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.args);
    // Prints args[1] to tell which case failed.
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // Each failure is a single line on stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Each case fails before the store is made.
    EXPECT_FALSE(fs::exists(store)) << r.err;
  }
}

TEST(CommandLine, AMistypedDatabaseUrlIsNamedWithoutItsPassword) {
  TempDir t;
  std::string store = t / "store";
  // Three malformed forms: postgresql:/ with one slash, postgres: with none, and a key=value
  // connection string; each is shown with its password as ***.
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql:/zelvo:s3cret@db.example/meta", "postgresql:/zelvo:***@db.example/meta"},
      {"postgres:zelvo:s3cret@db.example/meta", "postgres:zelvo:***@db.example/meta"},
      {"host=db.example user=zelvo password=s3cret dbname=meta",
       "host=db.example user=zelvo password=*** dbname=meta"},
  };
  for (const auto& [url, masked] : cases) {
    for (const char* command : {"serve", "gc"}) {
      // Both serve and gc check the URL before touching root.
      auto r = run_command({"--root", store, "--database", url, command});
      EXPECT_EQ(r.exit_code, 1) << url;
      EXPECT_EQ(r.err, "error: --database must be a postgresql:// URL, not " + masked + "\n");
      EXPECT_FALSE(fs::exists(store)) << url;
    }
  }
}

TEST(CommandLine, UsageErrorsExitTwoAndTouchNothing) {
  TempDir t;
  std::string store = t / "store";
  // Usage errors: no command, a negative or hex number, too large a keep-history, token with no
  // subcommand, create with no name, an unknown short flag, two commands, a repeated --root and an
  // unknown command.
  const std::vector<std::vector<std::string>> cases = {
      {"--root", store},
      {"--root", store, "serve", "--keep-days", "-1"},
      {"--root", store, "gc", "--keep-history", "4294967296"},
      {"--root", store, "gc", "--keep-days", "0x10"},
      {"--root", store, "token"},
      {"--root", store, "token", "create"},
      {"--root", store, "token", "create", "ana", "-a"},
      {"--root", store, "serve", "gc"},
      {"--root", store, "--root", store, "token", "list"},
      {"--root", store, "frobnicate"},
  };
  for (const auto& args : cases) {
    auto r = run_command(args);
    // Usage errors exit with 2, where the failing commands above exit with 1.
    EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(fs::exists(store)) << args.back();
  }
}

TEST(CommandLine, HelpAndVersionExitZero) {
  const std::vector<std::vector<std::string>> help = {
      {"--help"}, {"-h"}, {"serve", "--help"}, {"gc", "-h"}, {"token", "create", "--help"}};
  for (const auto& args : help) {
    auto r = run_command(args);
    EXPECT_EQ(r.exit_code, 0) << args.front();
    // Every help text names the program.
    EXPECT_NE(r.out.find("zelvo-server"), std::string::npos) << r.out;
  }
  auto serve = run_command({"serve", "--help"});
  // The serve help lists each of its flags and its one-line summary.
  for (const char* part :
       {"--addr ADDR", "--p4 P4PORT", "--no-gc", "--webhook URL", "--keep-history KEEP_HISTORY",
        "--keep-days KEEP_DAYS",
        "Run the server (plain HTTP \u2014 put a TLS proxy like Caddy in front)"})
    EXPECT_NE(serve.out.find(part), std::string::npos) << part;
  for (const char* flag : {"-V", "--version"}) {
    auto r = run_command({flag});
    EXPECT_EQ(r.exit_code, 0);
    // Only the bare version and a line feed.
    EXPECT_EQ(r.out, "0.1.0\n");
  }
}

}  // namespace
