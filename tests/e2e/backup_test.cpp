// zelvo-server backup: a copy taken while builds are pushed is a store a server serves again,
// every build it lists whole.
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "server_process.hpp"
#include "tests/support/random_bytes.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the client with HOME set to the test's own folder, and the server URL and token passed
// through the environment.
e2e::RunResult zelvo(const std::string& url, const std::string& token, const fs::path& home,
                     const std::vector<std::string>& args) {
  return e2e::run_program(ZELVO_CLIENT_BIN, args, {{"HOME", home.string()}, {"ZELVO_SERVER_URL", url}, {"ZELVO_TOKEN", token}},
                          {"XDG_CONFIG_HOME"});
}

TEST(Backup, ACopyTakenWhilePushesRunServesEveryBuildItListsAndARerunCopiesOnlyWhatIsNew) {
  // The backup copies meta.sqlite, which a PostgreSQL run does not have.
  if (e2e::on_postgres()) GTEST_SKIP() << "backs up meta.sqlite";
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store", dest = dir.path() / "backup", home = dir.path() / "home";
  fs::create_directories(home);
  const std::string token = e2e::create_token(root, "ana");
  std::optional<e2e::ServerProcess> server(std::in_place, root, std::vector<std::string>{"--no-gc"});
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port());

  // Builds by version: each a file of its own and one they share.
  std::map<std::string, std::string> content;
  // Every build carries this same file, so later backups find its chunks already copied.
  const std::string shared = zelvo::test::random_bytes(600000, 40);
  // Pushes version i from its own folder and keeps its own.bin in content, for comparison after
  // the pull.
  auto push = [&](int i) {
    const std::string version = std::to_string(i);
    const fs::path src = dir.path() / ("src" + version);
    fs::create_directories(src);
    content[version] = zelvo::test::random_bytes(300000, 41 + i);
    e2e::write_file(src / "own.bin", content[version]);
    e2e::write_file(src / "shared.bin", shared);
    return zelvo(url, token, home, {"push", src.string(), "--game", "g", "--platform", "p", "--version", version,
                                    "--stream", "main"});
  };
  // One build is in the store before any backup begins, so every backup lists at least one.
  ASSERT_EQ(push(0).exit_code, 0);

  std::atomic<bool> pushing{true};
  std::atomic<int> pushed{1};
  // Pushes versions 1 to 11 and stops at the first failure; pushed counts successes, so 12 means
  // every push went through.
  std::thread pusher([&] {
    for (int i = 1; i < 12; ++i) {
      if (push(i).exit_code != 0) break;
      ++pushed;
    }
    pushing = false;
  });
  // Backups into one folder while the pushes go on (each rerun adds what is new), and one
  // into another folder after them.
  const fs::path during = dir.path() / "during";
  std::vector<e2e::RunResult> backups;
  while (pushing) backups.push_back(e2e::run_command({"--root", root.string(), "backup", during.string()}));
  pusher.join();
  ASSERT_EQ(pushed.load(), 12);
  ASSERT_FALSE(backups.empty());
  for (const auto& b : backups) {
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_TRUE(std::regex_match(b.out, std::regex("backed up meta.sqlite and \\d+ chunks and manifests \\(\\d+ copied now, "
                                                   "[^;]+; \\d+ already there\\) to " + during.string() + "\n")))
        << b.out;
  }
  // Taken after every push, into a folder of its own, for the rerun at the end.
  auto after = e2e::run_command({"--root", root.string(), "backup", dest.string()});
  ASSERT_EQ(after.exit_code, 0) << after.err;

  // The restore: a server on the copy taken while pushes ran.
  server.reset();
  {
    e2e::ServerProcess restored(during, {"--no-gc"});
    const std::string restored_url = "http://127.0.0.1:" + std::to_string(restored.port());
    auto builds = zelvo(restored_url, token, home, {"builds", "--json"});
    ASSERT_EQ(builds.exit_code, 0) << builds.err;
    std::vector<std::pair<std::string, std::string>> listed;  // id, version
    // Each build record gives its 32-hex-digit id and its version, so every build the copy lists
    // is pulled.
    const std::regex record("\"id\":\"([0-9a-f]{32})\",\"game\":\"g\",\"platform\":\"p\",\"version\":\"(\\d+)\"");
    for (auto it = std::sregex_iterator(builds.out.begin(), builds.out.end(), record); it != std::sregex_iterator(); ++it)
      listed.emplace_back((*it)[1], (*it)[2]);
    ASSERT_GE(listed.size(), 1u) << builds.out;
    for (const auto& [id, version] : listed) {
      SCOPED_TRACE(version);
      const fs::path out = dir.path() / ("pulled" + version);
      auto pulled = zelvo(restored_url, token, home, {"pull", "--game", "g", "--platform", "p", "--build", id, out.string()});
      ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
      // Each listed build must come back whole: its own file and the shared one.
      EXPECT_EQ(e2e::read_file(out / "own.bin"), content.at(version));
      EXPECT_EQ(e2e::read_file(out / "shared.bin"), shared);
    }
  }

  // Once more with nothing new: every file is already there.
  auto again = e2e::run_command({"--root", root.string(), "backup", dest.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // dest already holds everything from the backup after the pushes, and nothing was pushed since,
  // so nothing is copied.
  EXPECT_NE(again.out.find("(0 copied now, 0 B;"), std::string::npos) << again.out;
}

TEST(Backup, ADamagedObjectIsNamedAndNotCopied) {
  if (e2e::on_postgres()) GTEST_SKIP() << "backs up meta.sqlite";
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store", dest = dir.path() / "backup";
  // Running gc first makes the store at root.
  ASSERT_EQ(e2e::run_command({"--root", root.string(), "gc"}).exit_code, 0);
  // The object is placed where the hash of "good bytes" names it but holds other bytes, so its
  // content no longer matches its name.
  const std::string good = "good bytes", hex = core::ChunkHash::of(good).to_hex();
  const fs::path object = root / "objects" / hex.substr(0, 2) / hex.substr(2);
  fs::create_directories(object.parent_path());
  e2e::write_file(object, "bad bytes!");

  auto r = e2e::run_command({"--root", root.string(), "backup", dest.string()});
  // The damaged object makes the backup exit with 1, and the output names its path.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("damaged, not copied: " + object.string() + " (run scrub)\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dest / "objects" / hex.substr(0, 2) / hex.substr(2)));
  // The database is still copied.
  EXPECT_TRUE(fs::exists(dest / "meta.sqlite"));

  // --metadata-only copies no objects, so the damage does not fail it.
  auto meta_only = e2e::run_command({"--root", root.string(), "backup", (dir.path() / "meta-only").string(), "--metadata-only"});
  EXPECT_EQ(meta_only.exit_code, 0) << meta_only.err;
  EXPECT_EQ(meta_only.out, "backed up meta.sqlite to " + (dir.path() / "meta-only").string() + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "meta-only" / "objects"));
}

}  // namespace
