// The zelvo client end to end: the real client binary against the real server on loopback.
// The same suite runs the native build, the build on the portable POSIX calls alone, and the
// Windows build under Wine (tested_client.hpp).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/cutter.hpp"
#include "engine.hpp"
#include "tested_client.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "tests/support/random_bytes.hpp"


namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content
using zelvo::test::random_bytes;

using e2e::client_under_test;
using e2e::ClientUnderTest;
using e2e::RemovedSettings;
using e2e::windows_settings_file;

void write_tree(const fs::path& dir, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    fs::create_directories((dir / path).parent_path());
    e2e::write_file(dir / path, content);
  }
}

// Every regular file under dir, by relative path, but for the state a pull keeps in .zelvo/.
Tree read_tree(const fs::path& dir) {
  Tree t;
  if (!fs::exists(dir)) return t;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0 && it->path().filename() == ".zelvo") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) t[it->path().lexically_relative(dir).string()] = e2e::read_file(it->path());
  }
  return t;
}

std::size_t count_objects(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "objects"))
    if (e.is_regular_file()) ++n;
  return n;
}

// The number before " chunks WORD" in a summary line; -1 when absent.
long summary_count(const std::string& out, const std::string& word) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(\\d+) chunks " + word))) return -1;
  return std::stol(m[1]);
}

// The hashes of the content-defined chunks of data.
std::set<core::ChunkHash> chunk_set(const std::string& data) {
  std::set<core::ChunkHash> out;
  std::size_t off = 0;
  for (std::size_t len : core::cut_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})) {
    out.insert(core::ChunkHash::of(data.data() + off, len));
    off += len;
  }
  return out;
}

// Starts argv by hand (e2e::start_program: stdout and stderr into output) with set added to the
// inherited environment and unset taken out. env(1) sets them and then becomes the program, so
// the PID returned is the program's own.
pid_t start_with_env(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
                     const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<std::string> with_env = {"/usr/bin/env"};
  for (const auto& name : unset) {
    with_env.push_back("-u");
    with_env.push_back(name);
  }
  for (const auto& [k, v] : set) with_env.push_back(k + "=" + v);
  with_env.insert(with_env.end(), argv.begin(), argv.end());
  return e2e::start_program(with_env, output.string());
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    home = dir.path() / "home";
    fs::create_directories(home);
    server.emplace(root, std::vector<std::string>{"--no-gc"});
    token = e2e::create_token(root, "ana");
    url = "http://127.0.0.1:" + std::to_string(server->port());
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", home.string()}, {"ZELVO_SERVER_URL", url}, {"ZELVO_TOKEN", token}};
    client_under_test().add_env(e);
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  e2e::RunResult zelvo(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                       std::vector<std::string> remove = {}, const std::optional<std::string>& input = std::nullopt) {
    remove.push_back("XDG_CONFIG_HOME");
    remove.push_back("XDG_CACHE_HOME");
    auto e = env(std::move(extra));
    for (const auto& name : remove) e.erase(name);
    return client_under_test().run(args, e, remove, input);
  }

  // The native client, whatever the suite tests: for builds the client under test cannot push.
  e2e::RunResult native_zelvo(const std::vector<std::string>& args) {
    auto e = env();
    return e2e::run_program(ZELVO_CLIENT_BIN, args, e, {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"});
  }

  e2e::RunResult push(const fs::path& src, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"push", client_under_test().path(src), "--game", "g", "--platform", "linux"};
    args.insert(args.end(), more.begin(), more.end());
    return zelvo(args);
  }

  e2e::RunResult pull(const fs::path& dst, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"pull", "--game", "g", "--platform", "linux", client_under_test().path(dst)};
    args.insert(args.end(), more.begin(), more.end());
    return zelvo(args);
  }

  // The file the client keeps its settings in. Wine sets APPDATA itself, to the user's folder
  // in the prefix.
  fs::path settings_file() const;

  // Starts `pull --stream main --jobs 1 DST` by hand, its output into DIR/pull.out, so a test
  // can interrupt it; returns its PID (the caller reaps it).
  pid_t start_pull(const fs::path& dst) const {
    return start_with_env(env(), {"XDG_CONFIG_HOME", "XDG_CACHE_HOME"},
                          client_under_test().command({"pull", "--game", "g", "--platform", "linux", "--stream", "main",
                                                       "--jobs", "1", client_under_test().path(dst)}),
                          dir.path() / "pull.out");
  }

  e2e::TempDir dir;
  fs::path root, home;
  std::optional<e2e::ServerProcess> server;
  std::string token, url;
};

// A tree with the shapes that matter: nesting, an empty file, a file of exactly the largest
// chunk, non-ASCII names, and a large file of several chunks.
Tree sample_tree() {
  return {
      {"a/b/c/deep.bin", random_bytes(10000, 1)},
      {"empty.txt", ""},
      {"max.bin", std::string(core::kMaxChunk, 'x')},
      {"max-plus-one.bin", std::string(core::kMaxChunk + 1, 'y')},
      {"ünïcödé/日本語 ファイル.txt", "こんにちは\n"},
      {"big.bin", random_bytes(12u << 20, 2)},
  };
}

TEST_F(Client, PushThenPullIntoAnEmptyDirectoryReproducesTheTreeByteForByte) {
  const Tree tree = sample_tree();
  write_tree(dir.path() / "src", tree);
  e2e::write_file(dir.path() / "src" / "a" / ".left.bin.zelvo-part", "an interrupted pull's");
  auto p = push(dir.path() / "src", {"--version", "1.0", "--stream", "main"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // No terminal, so no progress; only the skipped temporary file is mentioned.
  EXPECT_EQ(p.err, "warning: skipping a/.left.bin.zelvo-part: a temporary file of an interrupted pull\n");
  EXPECT_NE(summary_count(p.out, "new"), -1) << p.out;

  auto q = pull(dir.path() / "dst", {"--stream", "main"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(read_tree(dir.path() / "dst"), tree);
  EXPECT_EQ(summary_count(q.out, "downloaded"), summary_count(p.out, "new")) << q.out;

  std::smatch id;
  ASSERT_TRUE(std::regex_search(p.out, id, std::regex("^pushed ([0-9a-f]{32}): 6 files, "))) << p.out;
  auto streams = zelvo({"streams"});
  ASSERT_EQ(streams.exit_code, 0) << streams.err;
  EXPECT_TRUE(std::regex_match(streams.out, std::regex("GAME  STREAM  PLATFORM  BUILD {29}UPDATED  DESCRIPTION\n"
                                                       "g     main    linux     " + id[1].str() + "  \\d+m ago +-\n")))
      << streams.out;

  // The build the server registered is the one pushed, with its figures.
  auto builds = zelvo({"builds", "--json"});
  ASSERT_EQ(builds.exit_code, 0) << builds.err;
  std::uint64_t size = 0;
  for (const auto& [path, content] : tree) size += content.size();
  EXPECT_NE(builds.out.find("\"version\":\"1.0\""), std::string::npos) << builds.out;
  EXPECT_NE(builds.out.find("\"size\":" + std::to_string(size) + ",\"files\":6,"), std::string::npos) << builds.out;
}

TEST_F(Client, AChangedLargeFileUploadsAndDownloadsOnlyTheChunksAroundTheChange) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  Tree v1 = sample_tree();
  write_tree(dir.path() / "src", v1);
  ASSERT_EQ(push(dir.path() / "src", {"--stream", "main"}).exit_code, 0);
  auto first = pull(dir.path() / "dst", {"--stream", "main"});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  // 1% of the large file rewritten in its middle, and a few bytes inserted near its start.
  Tree v2 = v1;
  std::string& big = v2["big.bin"];
  const std::size_t one_percent = big.size() / 100;
  big.replace(big.size() / 2, one_percent, random_bytes(one_percent, 3));
  big.insert(big.size() / 5, "inserted");
  ASSERT_GE(chunk_set(v1["big.bin"]).size(), 8u);  // so re-sending the whole file would show
  write_tree(dir.path() / "src", v2);

  const std::size_t objects_before = count_objects(root);
  auto second = push(dir.path() / "src", {"--stream", "main", "--version", "2"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const long uploaded = summary_count(second.out, "new");
  EXPECT_GE(uploaded, 1);
  EXPECT_LE(uploaded, 4) << second.out;
  EXPECT_EQ(count_objects(root) - objects_before, static_cast<std::size_t>(uploaded));

  e2e::write_file(dir.path() / "dst" / "stray.txt", "not in the build");
  auto again = pull(dir.path() / "dst", {"--stream", "main"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(summary_count(again.out, "downloaded"), uploaded) << again.out;
  Tree expected = v2;
  expected["stray.txt"] = "not in the build";
  EXPECT_EQ(read_tree(dir.path() / "dst"), expected);

  // --delete mirrors exactly; a pull of an unchanged tree downloads nothing.
  auto mirror = pull(dir.path() / "dst", {"--stream", "main", "--delete"});
  ASSERT_EQ(mirror.exit_code, 0) << mirror.err;
  EXPECT_EQ(summary_count(mirror.out, "downloaded"), 0) << mirror.out;
  EXPECT_EQ(read_tree(dir.path() / "dst"), v2);

  auto history = zelvo({"history", "main", "--game", "g", "--platform", "linux"});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  EXPECT_TRUE(history.out.starts_with("BUILD")) << history.out;
  EXPECT_EQ(std::count(history.out.begin(), history.out.end(), '\n'), 3) << history.out;
}

TEST_F(Client, AKilledPullLeavesEveryFileOldOrNewAndARerunCompletes) {
  // Many files, each replaced: the pull renames them into place one by one.
  Tree v1, v2;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    v1[name] = random_bytes(1u << 20, 1000 + i);
    v2[name] = random_bytes(1u << 20, 2000 + i);
  }
  write_tree(dir.path() / "v1", v1);
  write_tree(dir.path() / "v2", v2);
  ASSERT_EQ(push(dir.path() / "v1", {"--version", "1", "--stream", "old"}).exit_code, 0);
  auto pushed = push(dir.path() / "v2", {"--version", "2", "--stream", "main"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  const long all_chunks = summary_count(pushed.out, "new");
  // Pulled, so the directory's state names v1 while the killed pull replaces its files.
  const fs::path dst = dir.path() / "dst";
  ASSERT_EQ(pull(dst, {"--stream", "old"}).exit_code, 0);
  ASSERT_EQ(read_tree(dst), v1);

  std::map<std::string, ino_t> inodes;
  for (const auto& [name, content] : v1) {
    struct stat st{};
    ASSERT_EQ(::stat((dst / name).c_str(), &st), 0);
    inodes[name] = st.st_ino;
  }

  // The pull, started by hand so it can be killed: one download at a time.
  const pid_t pid = start_pull(dst);
  ASSERT_GT(pid, 0);

  // Kill it as soon as a first file has been replaced.
  bool killed = false;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // finished before it could be caught
    bool replaced = false;
    for (const auto& [name, ino] : inodes) {
      struct stat st{};
      if (::stat((dst / name).c_str(), &st) == 0 && st.st_ino != ino) replaced = true;
    }
    if (replaced) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(killed) << "the pull finished before it could be interrupted";

  std::size_t old_files = 0, new_files = 0;
  for (const auto& [name, content] : v1) {
    const std::string now = e2e::read_file(dst / name);
    if (now == content) ++old_files;
    else if (now == v2[name]) ++new_files;
    else ADD_FAILURE() << name << " is neither the old nor the new file";
  }
  EXPECT_GE(new_files, 1u);
  EXPECT_GE(old_files, 1u);

  auto rerun = pull(dst, {"--stream", "main"});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_LT(summary_count(rerun.out, "downloaded"), all_chunks) << rerun.out;  // the finished files were kept
  EXPECT_EQ(read_tree(dst), v2);  // and no temporary file is left
  auto verified = zelvo({"verify", client_under_test().path(dst)});
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST_F(Client, ACorruptChunkOnTheServerFailsThePullNamingItAndKeepsTheOldFile) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  Tree v1 = {{"game.pak", random_bytes(3u << 20, 5)}, {"readme.txt", "v1"}};
  write_tree(dir.path() / "src", v1);
  ASSERT_EQ(push(dir.path() / "src", {"--version", "1"}).exit_code, 0);
  auto first = pull(dir.path() / "dst", {"--build", "0"});
  EXPECT_EQ(first.exit_code, 1);  // a malformed id is refused
  auto builds = zelvo({"builds", "--json"});
  std::smatch id1;
  ASSERT_TRUE(std::regex_search(builds.out, id1, std::regex("\"id\":\"([0-9a-f]{32})\""))) << builds.out;
  ASSERT_EQ(pull(dir.path() / "dst", {"--build", id1[1]}).exit_code, 0);

  Tree v2 = v1;
  v2["game.pak"] = random_bytes(3u << 20, 6);
  write_tree(dir.path() / "src", v2);
  ASSERT_EQ(push(dir.path() / "src", {"--version", "2", "--stream", "main"}).exit_code, 0);
  // Damage every chunk the new file brought.
  std::vector<std::string> damaged;
  for (const auto& h : chunk_set(v2["game.pak"])) {
    const std::string hex = h.to_hex();
    fs::path object = root / "objects" / hex.substr(0, 2) / hex.substr(2);
    ASSERT_TRUE(fs::exists(object)) << hex;
    std::string bytes = e2e::read_file(object);
    bytes[bytes.size() / 2] ^= 0x55;
    fs::permissions(object, fs::perms::owner_read | fs::perms::owner_write);
    e2e::write_file(object, bytes);
    damaged.push_back(hex);
  }

  auto r = pull(dir.path() / "dst", {"--stream", "main", "--retries", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::any_of(damaged.begin(), damaged.end(), [&](auto& hex) { return r.err.find("chunk " + hex) != std::string::npos; }))
      << r.err;
  EXPECT_NE(r.err.find("corrupt chunk object"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::read_file(dir.path() / "dst" / "game.pak"), v1["game.pak"]);
}

TEST_F(Client, PathsTheServerWouldRefuseStopThePushBeforeAnyUpload) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  // Windows cannot hold these names at all (Wine shows them with stand-in characters).
  std::vector<std::string> names = {"back\\slash.txt", "drive:colon.txt", "bad-\xff-utf8.txt"};
  if (client_under_test().windows()) names.clear();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path src = dir.path() / "refused";
    fs::remove_all(src);
    write_tree(src, {{"fine.txt", random_bytes(1000, 9)}, {"sub/" + name, "x"}});
    auto r = push(src);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("error: path ")) << r.err;
    EXPECT_EQ(count_objects(root), 0u);
  }
  EXPECT_TRUE(e2e::sql_lines(root, "SELECT id FROM builds").empty());

  // A name the server refuses is refused before the walk, in the server's words.
  auto r = zelvo({"push", client_under_test().path(dir.path()), "--game", "no spaces", "--platform", "linux"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: game: [A-Za-z0-9._-], 1-64 chars\n");
}

TEST_F(Client, PathsWindowsCannotHoldAreWarnedAboutOrWithPortableNamesRefused) {
  write_tree(dir.path() / "src", {{"CON.txt", "a device"}, {"a/Readme", "one"}, {"a/README", "two"}, {"ok.txt", "fine"}});
  const std::string device = R"("CON.txt": "CON.txt" is a device name on Windows)";
  const std::string letter_case =
      R"("a/README" and "a/Readme" differ only in letter case, which Windows does not tell apart)";

  // Refused before the server is asked anything: no chunk, no build.
  auto refused = push(dir.path() / "src", {"--portable-names", "--stream", "main"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: the directory has 2 paths that Windows cannot hold (--portable-names refuses them): " +
                             device + "; " + letter_case + "\n");
  EXPECT_EQ(zelvo({"builds"}).out, "no builds\n");
  if (!e2e::on_object_store()) {
    EXPECT_EQ(count_objects(root), 0u);
  }

  // Without it: a warning for each, and the build is pushed.
  auto warned = push(dir.path() / "src", {"--stream", "main"});
  ASSERT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.err, "warning: " + device + "\nwarning: " + letter_case + "\n");

  // A pull that must suit Windows refuses the build before writing anything; Linux holds it.
  const fs::path dst = dir.path() / "dst";
  fs::create_directories(dst);
  auto portable = pull(dst, {"--stream", "main", "--portable-names"});
  EXPECT_EQ(portable.exit_code, 1);
  EXPECT_EQ(portable.err, "error: the build lists 2 paths that Windows cannot hold: " + device + "; " + letter_case + "\n");
  EXPECT_TRUE(fs::is_empty(dst));
  auto plain = pull(dst, {"--stream", "main"});
  if (client_under_test().windows()) {
    // On Windows the check needs no flag.
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.err, portable.err);
    EXPECT_TRUE(fs::is_empty(dst));
  } else {
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(read_tree(dst).size(), 4u);
  }
}

fs::path Client::settings_file() const {
  if (!client_under_test().windows()) return home / ".config" / "zelvo" / "config.toml";
  return windows_settings_file();
}

TEST_F(Client, LoginShowsTheRoleAndARefusalSaysWhy) {
  auto made = e2e::run_command({"--root", root.string(), "token", "create", "qa", "--role", "read", "--game", "g"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string qa = made.out.substr(0, made.out.find('\n'));
  // Under Wine the settings file lies in the prefix all tests share, which only the login test
  // may write; the native and portable clients keep theirs in this test's HOME.
  if (!client_under_test().windows()) {
    auto login = zelvo({"login", "--server", url, "--token", "-"}, {}, {"ZELVO_TOKEN", "ZELVO_SERVER_URL"}, qa + "\n");
    ASSERT_EQ(login.exit_code, 0) << login.err;
    EXPECT_EQ(login.out, "logged in to " + url + " as qa (role read, games g)\n");
  }

  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  e2e::write_file(src / "a.bin", "some bytes");
  auto pushed = zelvo({"push", client_under_test().path(src), "--game", "g", "--platform", "linux"}, {{"ZELVO_TOKEN", qa}});
  EXPECT_EQ(pushed.exit_code, 1);
  EXPECT_NE(pushed.err.find("HTTP 403: token role read may not PUT /chunks/{hash} "
                            "(this token does not allow it: ask an admin for one that does)"),
            std::string::npos)
      << pushed.err;
}

TEST_F(Client, LoginKeepsTheTokenInAPrivateConfigFile) {
  const RemovedSettings cleanup{settings_file()};
  // The token on standard input, not on the command line.
  auto bad = zelvo({"login", "--server", url}, {}, {"ZELVO_TOKEN"}, std::string("wrong-token\n"));
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("missing or invalid token"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(settings_file()));

  auto ok = zelvo({"login", "--server", url, "--token", "-"}, {}, {"ZELVO_TOKEN", "ZELVO_SERVER_URL"}, token + "\n");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "logged in to " + url + " as ana (role push)\n");
  EXPECT_EQ(ok.out.find(token), std::string::npos);
  const fs::path cfg = settings_file();
  if (!client_under_test().windows()) {
    // (Wine keeps Windows access lists to itself: the Linux modes say nothing there.)
    EXPECT_EQ(fs::status(cfg).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cfg.parent_path()).permissions(), fs::perms::owner_all);
  }
  EXPECT_NE(e2e::read_file(cfg).find(token), std::string::npos);

  // Later commands find server and token there.
  auto streams = zelvo({"streams"}, {}, {"ZELVO_TOKEN", "ZELVO_SERVER_URL"});
  EXPECT_EQ(streams.exit_code, 0) << streams.err;
  EXPECT_EQ(streams.out, "no streams\n");
}

TEST(ClientP4, LoginTradesThePerforceTicketForAToken) {
  e2e::TempDir dir;
  const fs::path bin = dir.path() / "bin", home = dir.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  const std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
  // One fake p4 for the server, which checks the ticket it was given, and on Linux for the
  // client too, which asks who is logged in and for the ticket. The Windows client runs a
  // Windows program that answers the same (ZELVO_FAKE_P4 names it).
  e2e::write_file(bin / "p4",
                  "#!/bin/sh\n"
                  "case \"$*\" in\n"
                  "  '-ztag login -s') printf '... User ana\\n... Expiration 43200\\n' ;;\n"
                  "  tickets) printf 'other:1666 (bob) FFFFFFFFFFFFFFFF\\nperforce.test:1666 (ana) " + ticket + "\\n' ;;\n"
                  "  *' -u ana login -s') [ \"$P4PASSWD\" = '" + ticket + "' ] || exit 1 ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n");
  ASSERT_EQ(::chmod((bin / "p4").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  const std::string with_p4 = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  e2e::ServerProcess server(dir.path() / "store", {"--no-gc", "--p4", "perforce.test:1666"}, {{"PATH", with_p4}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  const ClientUnderTest& client = client_under_test();
  std::map<std::string, std::string> env = {{"HOME", home.string()}, {"PATH", with_p4}};
  std::optional<RemovedSettings> cleanup;
  if (client.windows()) {
#ifndef ZELVO_FAKE_P4
    GTEST_SKIP() << "no Windows build of the fake p4";
#else
    const fs::path win_bin = dir.path() / "win-bin";
    fs::create_directories(win_bin);
    fs::copy_file(ZELVO_FAKE_P4, win_bin / "p4.exe");
    // Wine adds WINEPATH to the Windows PATH.
    env["WINEPATH"] = client.path(win_bin);
    env["ZELVO_FAKE_P4_TICKET"] = ticket;
    cleanup.emplace(windows_settings_file());
#endif
  }
  auto run = [&](const std::vector<std::string>& args, std::vector<std::string> remove) {
    return client.run(args, env, std::move(remove));
  };

  auto r = run({"login", "--server", url, "--p4"}, {"ZELVO_TOKEN", "XDG_CONFIG_HOME", "ZELVO_SERVER_URL"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "logged in to " + url + " as ana (role push)\n");
  EXPECT_EQ(e2e::sql_lines(dir.path() / "store", "SELECT name, source FROM tokens"), std::vector<std::string>{"ana|p4"});
  env.erase("PATH");
  auto who = run({"builds"}, {"ZELVO_TOKEN", "XDG_CONFIG_HOME", "ZELVO_SERVER_URL"});
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.out, "no builds\n");
}

}  // namespace

namespace {

TEST_F(Client, APullNeverWritesThroughALinkInTheDirectory) {
  if (client_under_test().windows()) GTEST_SKIP() << "Wine shows a Linux link as what it points at";
  write_tree(dir.path() / "src", {{"a/x.txt", "from the build"}, {"top.txt", "also from the build"}});
  ASSERT_EQ(push(dir.path() / "src", {"--stream", "main"}).exit_code, 0);
  const fs::path outside = dir.path() / "outside", dst = dir.path() / "dst";
  write_tree(outside, {{"x.txt", "outside"}, {"victim.txt", "outside too"}});
  fs::create_directories(dst);
  fs::create_directory_symlink(outside, dst / "a");
  fs::create_symlink(outside / "victim.txt", dst / "top.txt");

  auto r = pull(dst, {"--stream", "main"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("a/x.txt: a is a file or a link, not a folder"), std::string::npos) << r.err;
  EXPECT_EQ(read_tree(outside), (Tree{{"x.txt", "outside"}, {"victim.txt", "outside too"}}));

  // Once the folder link is gone, the file link is replaced, not written through.
  fs::remove(dst / "a");
  auto again = pull(dst, {"--stream", "main"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_FALSE(fs::is_symlink(dst / "top.txt"));
  EXPECT_EQ(e2e::read_file(dst / "top.txt"), "also from the build");
  EXPECT_EQ(read_tree(outside), (Tree{{"x.txt", "outside"}, {"victim.txt", "outside too"}}));
}

TEST_F(Client, AServerThatCannotBeReachedIsNamedInTheError) {
  write_tree(dir.path() / "src", {{"f.txt", "x"}});
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(e2e::free_port());
  auto r = zelvo({"push", client_under_test().path(dir.path() / "src"), "--game", "g", "--platform", "linux", "--retries", "0"},
                 {{"ZELVO_SERVER_URL", nowhere}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("error: asking the server which chunks it has: " + nowhere + ": ")) << r.err;
}

}  // namespace

namespace {

// Each rule on a build of its own: a pull that must suit Windows (always so on Windows)
// refuses the build before it writes anything, naming the path and the rule.
TEST_F(Client, EachNameWindowsCannotHoldIsRefusedBeforeThePullWritesAnything) {
  struct Case {
    Tree files;
    std::string why;
  };
  const std::vector<Case> cases = {
      {{{"sub/Map.dat", "1"}, {"sub/MAP.dat", "2"}}, R"("sub/MAP.dat" and "sub/Map.dat" differ only in letter case)"},
      {{{"sub/aux.tar.gz", "x"}}, R"("sub/aux.tar.gz": "aux.tar.gz" is a device name on Windows)"},
      {{{"LPT9/readme.txt", "x"}}, R"("LPT9/readme.txt": "LPT9" is a device name on Windows)"},
      {{{"sub/ends-in-dot.", "x"}}, R"("ends-in-dot." ends in a dot or a space, which Windows drops)"},
      {{{"sub/ends-in-space ", "x"}}, R"("ends-in-space " ends in a dot or a space, which Windows drops)"},
  };
  std::vector<Case> all = cases;
  for (char c : std::string("<>\"|?*")) {
    const std::string name = std::string("a") + c + "b.txt";
    all.push_back({{{"sub/" + name, "x"}}, "holds one of < > : \" | ? * \\ or a control character"});
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path src = dir.path() / ("src" + std::to_string(i)), dst = dir.path() / ("dst" + std::to_string(i));
    Tree files = all[i].files;
    files["ok.txt"] = "fine";
    write_tree(src, files);
    fs::create_directories(dst);
    const std::string stream = "s" + std::to_string(i);
    auto pushed = native_zelvo({"push", src.string(), "--game", "g", "--platform", "linux", "--stream", stream});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    std::vector<std::string> more = {"--stream", stream};
    if (!client_under_test().windows()) more.push_back("--portable-names");
    auto r = pull(dst, more);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("error: the build lists ")) << r.err;
    EXPECT_NE(r.err.find(all[i].why), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dst));
  }
}

// Past the 260 characters of Windows' old path limit, in folders and in the file's name.
TEST_F(Client, ATreeDeeperThanTheOldWindowsPathLimitRoundTrips) {
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += "level-" + std::to_string(i) + "-" + std::string(24, 'd') + "/";
  const Tree tree = {{deep + std::string(120, 'f') + ".bin", random_bytes(70000, 11)}, {"top.txt", "top"}};
  ASSERT_GT((dir.path() / "dst" / tree.begin()->first).string().size(), 400u);
  write_tree(dir.path() / "src", tree);
  auto p = push(dir.path() / "src", {"--stream", "main"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  auto q = pull(dir.path() / "dst", {"--stream", "main"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(read_tree(dir.path() / "dst"), tree);
}

// A path written from the root with "/" (on Windows: the current drive's root), which a
// Windows command line could take for an option.
TEST_F(Client, APathFromTheRootIsAPathNotAnOption) {
  write_tree(dir.path() / "src", {{"a.txt", "from the root"}});
  auto p = zelvo({"push", dir.path().string() + "/src", "--game", "g", "--platform", "linux", "--stream", "main"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  auto q = zelvo({"pull", "--game", "g", "--platform", "linux", "--stream", "main", dir.path().string() + "/dst"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(read_tree(dir.path() / "dst"), (Tree{{"a.txt", "from the root"}}));
}

// "reused" counts distinct chunks, on push and on pull alike, however often a build lists one.
TEST_F(Client, ReusedCountsDistinctChunksOnPushAndPull) {
  const std::string shared = random_bytes(3u << 20, 31);
  const Tree v1 = {{"a.pak", shared}, {"copy/a.pak", shared}};
  Tree v2 = v1;
  v2["new.pak"] = random_bytes(100000, 32);
  write_tree(dir.path() / "v1", v1);
  write_tree(dir.path() / "v2", v2);
  auto first = push(dir.path() / "v1", {"--stream", "main"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const long distinct = summary_count(first.out, "new");
  ASSERT_EQ(static_cast<std::size_t>(distinct), chunk_set(shared).size()) << first.out;
  ASSERT_EQ(pull(dir.path() / "dst", {"--stream", "main"}).exit_code, 0);

  std::smatch m;
  auto second = push(dir.path() / "v2", {"--stream", "main"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(summary_count(second.out, "new"), 1) << second.out;
  ASSERT_TRUE(std::regex_search(second.out, m, std::regex("(\\d+) reused"))) << second.out;
  EXPECT_EQ(std::stol(m[1]), distinct) << second.out;

  auto again = pull(dir.path() / "dst", {"--stream", "main"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(summary_count(again.out, "downloaded"), 1) << again.out;
  ASSERT_TRUE(std::regex_search(again.out, m, std::regex("(\\d+) reused"))) << again.out;
  EXPECT_EQ(std::stol(m[1]), distinct) << again.out;
  EXPECT_EQ(read_tree(dir.path() / "dst"), v2);
}

// What the listings and a pull say of builds and streams the server does not have.
TEST_F(Client, HistoryNamesVersionAndPusherAndUnknownBuildsAndStreamsAreErrors) {
  write_tree(dir.path() / "v1", {{"a.txt", "one"}});
  write_tree(dir.path() / "v2", {{"a.txt", "two"}});
  ASSERT_EQ(push(dir.path() / "v1", {"--version", "1.0", "--stream", "main"}).exit_code, 0);
  ASSERT_EQ(push(dir.path() / "v2", {"--version", "2.0", "--stream", "main"}).exit_code, 0);
  auto history = zelvo({"history", "main", "--game", "g", "--platform", "linux"});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  EXPECT_TRUE(std::regex_match(history.out, std::regex("BUILD {29}VERSION  BY   SET\n"
                                                       "[0-9a-f]{32}  2\\.0      ana  \\d+m ago\n"
                                                       "[0-9a-f]{32}  1\\.0      ana  \\d+m ago\n")))
      << history.out;

  auto unknown_stream = zelvo({"history", "nightly", "--game", "g", "--platform", "linux"});
  EXPECT_EQ(unknown_stream.exit_code, 1);
  EXPECT_TRUE(unknown_stream.err.starts_with("error: reading stream nightly: HTTP 404: ")) << unknown_stream.err;
  EXPECT_EQ(unknown_stream.out, "");

  const std::string nowhere = "0123456789abcdef0123456789abcdef";
  auto unknown_build = pull(dir.path() / "dst", {"--build", nowhere});
  EXPECT_EQ(unknown_build.exit_code, 1);
  EXPECT_EQ(unknown_build.err, "error: no build " + nowhere + "\n");
}

#ifdef ZELVO_WINDOWS_HOLD_OPEN
// A Windows program that opens a file without delete sharing and keeps it open until a second
// path appears.
constexpr const char* kHoldOpen = ZELVO_WINDOWS_HOLD_OPEN;
#endif

// The game under test keeps its files open: the pull tries again, then gives up naming the
// file, leaving the old file whole and the finished temporary file for the rerun.
TEST_F(Client, AFileAnotherProgramHoldsOpenIsTriedAgainThenNamedAndTheRerunReplacesIt) {
#ifndef ZELVO_WINDOWS_HOLD_OPEN
  GTEST_SKIP() << "no Windows build to hold the file open";
#else
  if (!client_under_test().windows()) GTEST_SKIP() << "only Windows keeps an open file from being replaced";
  const Tree v1 = {{"game.pak", random_bytes(300000, 21)}, {"readme.txt", "v1"}};
  const Tree v2 = {{"game.pak", random_bytes(300000, 22)}, {"readme.txt", "v2"}};
  write_tree(dir.path() / "v1", v1);
  write_tree(dir.path() / "v2", v2);
  ASSERT_EQ(push(dir.path() / "v1", {"--stream", "main", "--version", "1"}).exit_code, 0);
  const fs::path dst = dir.path() / "dst";
  ASSERT_EQ(pull(dst, {"--stream", "main"}).exit_code, 0);
  ASSERT_EQ(push(dir.path() / "v2", {"--stream", "main", "--version", "2"}).exit_code, 0);

  // The holder, started by hand and ended by its release file.
  const fs::path release = dir.path() / "release", held_log = dir.path() / "holder.out";
  std::map<std::string, std::string> wine_env;
  client_under_test().add_env(wine_env);
  pid_t holder = start_with_env(wine_env, {},
                                {ClientUnderTest::kWine, kHoldOpen, client_under_test().path(dst / "game.pak"),
                                 client_under_test().path(release)},
                                held_log);
  auto stop_holder = [&] {
    if (holder < 0) return;
    e2e::write_file(release, "");
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(holder, nullptr, WNOHANG) == holder) {
        holder = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    holder = -1;
  };
  for (int i = 0; i < 600 && e2e::read_file(held_log).find("held") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (e2e::read_file(held_log).find("held") == std::string::npos) {
    stop_holder();
    FAIL() << "the holder never opened the file";
  }

  auto r = pull(dst, {"--stream", "main"});
  stop_holder();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: game.pak is in use by another program; close it and run pull again\n");
  EXPECT_EQ(e2e::read_file(dst / "game.pak"), v1.at("game.pak"));
  EXPECT_EQ(e2e::read_file(dst / ".game.pak.zelvo-part"), v2.at("game.pak"));

  auto rerun = pull(dst, {"--stream", "main"});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(summary_count(rerun.out, "downloaded"), 0) << rerun.out;  // the temporary file was whole
  EXPECT_EQ(read_tree(dst), v2);
#endif
}

}  // namespace

namespace {

// `find -printf '%y %m %l %p'` of dir, run from inside it and sorted: kind, mode, link target
// and path of every entry but the state a pull keeps in .zelvo/.
std::string find_listing(const fs::path& dir) {
  const std::string cmd = "cd '" + dir.string() + "' && find . -path ./.zelvo -prune -o -printf '%y %m %l %p\\n' | LC_ALL=C sort";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The temporary files of a pull under dir.
std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".zelvo-part") != std::string::npos) out.push_back(e.path().string());
  return out;
}

std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

}  // namespace

TEST_F(Client, ExecutablesLinksAndEmptyFoldersRoundTripExactly) {
  if (client_under_test().windows()) GTEST_SKIP() << "Windows keeps no execute bits; the Wine suite pulls links as copies";
  const mode_t old_mask = ::umask(022);
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  write_tree(src, {{"bin/server", "#!/bin/sh\necho up\n"}, {"bin/tool", random_bytes(300000, 7)}, {"data/a.txt", "a"},
                   {"data/deep/b.txt", "b"}});
  fs::permissions(src / "bin" / "server", fs::perms(0755));
  fs::permissions(src / "bin" / "tool", fs::perms(0755));
  fs::create_symlink("server", src / "bin" / "start");         // to a file
  fs::create_symlink("data", src / "libs");                    // to a folder
  fs::create_symlink("nowhere/at/all", src / "dangling");      // to nothing
  fs::create_symlink("../../outside/x", src / "data" / "out"); // out of the build
  fs::create_directories(src / "saves");
  fs::create_directories(src / "logs" / "old");

  auto p = push(src, {"--stream", "main"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.err, "");  // nothing skipped

  // The link out of the build is refused before anything is written.
  auto refused = pull(dst, {"--stream", "main"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("error: the build's link \"data/out\" -> \"../../outside/x\" leads out of"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--allow-outside-links"), std::string::npos) << refused.err;
  EXPECT_TRUE(!fs::exists(dst) || fs::is_empty(dst));

  auto q = pull(dst, {"--stream", "main", "--allow-outside-links"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(find_listing(dst), find_listing(src));
  EXPECT_NE(find_listing(dst).find("l 777 server ./bin/start"), std::string::npos) << find_listing(dst);

  // A second pull changes nothing and downloads nothing; --links=copy gives copies instead.
  auto again = pull(dst, {"--stream", "main", "--allow-outside-links"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(summary_count(again.out, "downloaded"), 0) << again.out;
  EXPECT_EQ(find_listing(dst), find_listing(src));
  const fs::path copies = dir.path() / "copies";
  auto c = pull(copies, {"--stream", "main", "--links=copy"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_FALSE(fs::is_symlink(copies / "bin" / "start"));
  EXPECT_EQ(e2e::read_file(copies / "bin" / "start"), "#!/bin/sh\necho up\n");
  EXPECT_EQ(fs::status(copies / "bin" / "start").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(e2e::read_file(copies / "libs" / "deep" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(fs::symlink_status(copies / "dangling")));
  EXPECT_NE(c.err.find("warning: dangling: a link to nothing, not copied"), std::string::npos) << c.err;
  ::umask(old_mask);
}

// On Windows a build with execute bits, links and empty folders arrives with its folders, its
// links as copies (--links=copy) and one warning for the execute bits it cannot keep.
TEST_F(Client, OnWindowsEmptyFoldersArriveLinksAsCopiesAndExecuteBitsWithOneWarning) {
  if (!client_under_test().windows()) GTEST_SKIP() << "the POSIX builds keep all three (the round trip above)";
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  write_tree(src, {{"bin/run", "#!/bin/sh\n"}, {"bin/tool", "tool"}, {"a.txt", "a"}});
  fs::permissions(src / "bin" / "run", fs::perms(0755));
  fs::permissions(src / "bin" / "tool", fs::perms(0755));
  fs::create_symlink("run", src / "bin" / "start");
  fs::create_directories(src / "saves" / "slot1");
  auto pushed = native_zelvo({"push", src.string(), "--game", "g", "--platform", "linux", "--stream", "main"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

  auto r = pull(dst, {"--stream", "main", "--links=copy"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: the build has executable files; Windows keeps no execute bit, so they arrive as plain files\n");
  EXPECT_TRUE(fs::is_directory(dst / "saves" / "slot1"));
  EXPECT_TRUE(fs::is_empty(dst / "saves" / "slot1"));
  EXPECT_FALSE(fs::is_symlink(dst / "bin" / "start"));
  EXPECT_EQ(read_tree(dst), (Tree{{"a.txt", "a"}, {"bin/run", "#!/bin/sh\n"}, {"bin/start", "#!/bin/sh\n"}, {"bin/tool", "tool"}}));
}

TEST_F(Client, ATreeWithoutExecutablesLinksOrEmptyFoldersKeepsItsZem1Id) {
  const Tree tree = {{"a.txt", "alpha"}, {"dir/b.bin", random_bytes(200000, 11)}, {"dir/sub/c", ""}};
  write_tree(dir.path() / "src", tree);
  auto p = push(dir.path() / "src");
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // The zem1 encoding, written out by hand: files in path order, each its chunks.
  std::string zem1 = "zem1" + le(tree.size(), 4);
  for (const auto& [path, content] : tree) {
    zem1 += le(path.size(), 2) + path;
    const auto lens = core::cut_all({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    zem1 += le(lens.size(), 4);
    std::size_t off = 0;
    for (std::size_t len : lens) {
      const auto h = core::ChunkHash::of(content.data() + off, len);
      zem1.append(reinterpret_cast<const char*>(h.bytes.data()), 16);
      zem1 += le(len, 4);
      off += len;
    }
  }
  EXPECT_TRUE(p.out.starts_with("pushed " + core::ChunkHash::of(zem1).to_hex() + ": 3 files")) << p.out;
}

TEST_F(Client, AnEmptyTreeIsRefusedUnlessAllowedAndABadTokenStopsThePushBeforeItReadsTheTree) {
  fs::create_directories(dir.path() / "empty" / "only-a-folder");
  auto refused = push(dir.path() / "empty", {"--stream", "nightly"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("holds no files: nothing to push (--allow-empty pushes it anyway)"), std::string::npos)
      << refused.err;
  auto streams = zelvo({"streams"});
  ASSERT_EQ(streams.exit_code, 0) << streams.err;
  EXPECT_EQ(streams.out.find("nightly"), std::string::npos) << streams.out;
  auto allowed = push(dir.path() / "empty", {"--allow-empty"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;

  // A folder that does not exist: a push that read the tree first would say so instead.
  std::vector<std::string> args = {"push", client_under_test().path(dir.path() / "no-such-folder"), "--game", "g", "--platform", "linux"};
  auto bad = zelvo(args, {{"ZELVO_TOKEN", "not-a-token"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("checking the login with the server: the server refused the token"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("no-such-folder"), std::string::npos) << bad.err;
}

TEST_F(Client, APullIntoTooSmallADiskIsRefusedBeforeItWritesNamingTheFigures) {
  if (client_under_test().windows()) GTEST_SKIP() << "mounts a small file system on the Linux side";
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (::umount(at.c_str()) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{small};
  write_tree(dir.path() / "src", {{"big1.bin", random_bytes(6u << 20, 21)}, {"big2.bin", random_bytes(6u << 20, 22)}});
  ASSERT_EQ(push(dir.path() / "src", {"--stream", "main"}).exit_code, 0);
  auto r = pull(small / "dst", {"--stream", "main"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("error: not enough free space in .*dst: the build needs 12\\.\\d+ MiB "
                                                  "written and [0-9.]+ [KM]iB is free")))
      << r.err;
  EXPECT_TRUE(fs::is_empty(small / "dst"));
}

TEST_F(Client, AnInterruptedPullLeavesNoTemporaryFileAndARerunCompletes) {
  if (client_under_test().windows()) GTEST_SKIP() << "Ctrl-C is a console event on Windows, not a signal";
  Tree tree;
  for (int i = 0; i < 40; ++i) tree["f" + std::to_string(100 + i) + ".bin"] = random_bytes(1u << 20, 3000 + i);
  write_tree(dir.path() / "src", tree);
  ASSERT_EQ(push(dir.path() / "src", {"--stream", "main"}).exit_code, 0);
  const fs::path dst = dir.path() / "dst";

  const pid_t pid = start_pull(dst);
  ASSERT_GT(pid, 0);

  // Ctrl-C as soon as temporary files are there.
  int status = 0;
  bool interrupted = false;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (!part_files(dst).empty()) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, &status, 0);
      interrupted = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(interrupted) << "the pull finished before it could be interrupted";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(part_files(dst), std::vector<std::string>{});

  auto rerun = pull(dst, {"--stream", "main"});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(read_tree(dst), tree);
}

namespace {

// What a --stats line says: files read whole, bytes read, files skipped unread.
struct Reads {
  long files = -1, bytes = -1, unread = -1;
  friend bool operator==(const Reads&, const Reads&) = default;
};
Reads reads(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("stats: (\\d+) files read whole, (\\d+) bytes read, (\\d+) files skipped unread")))
    return {};
  return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3])};
}
std::ostream& operator<<(std::ostream& os, const Reads& r) {
  return os << "{" << r.files << " files, " << r.bytes << " bytes, " << r.unread << " unread}";
}

const auto kHourAgo = [] { return fs::file_time_type::clock::now() - std::chrono::hours(1); };

// Every file of tree under dir made an hour old: long settled, as a build's files are.
void age(const fs::path& dir, const Tree& tree) {
  for (const auto& [path, content] : tree) fs::last_write_time(dir / path, kHourAgo());
}

// Flips a byte in the middle of file.
void damage(const fs::path& file) {
  std::string bytes = e2e::read_file(file);
  ASSERT_FALSE(bytes.empty()) << file;
  bytes[bytes.size() / 2] ^= 0x20;
  e2e::write_file(file, bytes);
}

}  // namespace

// Where the client keeps its push caches; under Wine shared by every test, so each test finds
// its own tree's cache by the path it holds.
fs::path cache_of(const fs::path& home, const fs::path& tree) {
  fs::path folder = home / ".cache" / "zelvo";
  if (client_under_test().windows()) folder = windows_settings_file().parent_path().parent_path().parent_path() / "Local" / "zelvo";
  const std::string mark = tree.parent_path().filename().string();  // the test's own temporary folder
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("push-") && e2e::read_file(e.path()).find(mark) != std::string::npos)
      return e.path();
  return {};
}

TEST_F(Client, APushReadsOnlyFilesWhoseIdentityOrTimeSaysTheyMayHaveChanged) {
  const fs::path src = dir.path() / "src";
  Tree tree = {{"a.bin", random_bytes(300000, 41)}, {"b.bin", random_bytes(300000, 42)},
               {"c/c.bin", random_bytes(300000, 43)}, {"d.txt", "d"}};
  write_tree(src, tree);
  age(src, tree);
  auto first = push(src, {"--stats", "--stream", "main"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Each byte read twice: hashed, then uploaded (the server had none of it).
  EXPECT_EQ(reads(first.out), (Reads{4, 2 * 900001, 0})) << first.out;
  EXPECT_NE(first.out.find(", 0 files skipped unread, "), std::string::npos) << first.out;

  // Unchanged: nothing is read, nothing uploaded, and the summary says so.
  auto second = push(src, {"--stats"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(reads(second.out), (Reads{0, 0, 4})) << second.out;
  EXPECT_NE(second.out.find(", 4 files skipped unread, "), std::string::npos) << second.out;
  EXPECT_EQ(summary_count(second.out, "new"), 0) << second.out;

  struct Case {
    const char* what;
    std::function<void()> change;
    long read, uploaded_at_least, uploaded_at_most;
  };
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  const std::vector<Case> cases = {
      {"touched, same bytes", [&] { fs::last_write_time(src / "a.bin", kHourAgo() + std::chrono::minutes(30)); }, 1, 0, 0},
      {"longer, its time put back",
       [&] {
         const auto t = fs::last_write_time(src / "b.bin");
         tree["b.bin"] += "more";
         write_tree(src, {{"b.bin", tree["b.bin"]}});
         fs::last_write_time(src / "b.bin", t);
       },
       1, 1, 2},
      // A time at or after the moment the cache was written: a rewrite within that tick would
      // keep it, so the file is read again each time.
      {"its time in the cache's tick", [&] { fs::last_write_time(src / "c/c.bin", future); }, 1, 0, 0},
      {"still in the cache's tick, unchanged", [] {}, 1, 0, 0},
      {"rewritten in the cache's tick, same size and time",
       [&] {
         tree["c/c.bin"] = random_bytes(300000, 44);
         write_tree(src, {{"c/c.bin", tree["c/c.bin"]}});
         fs::last_write_time(src / "c/c.bin", future);
       },
       1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto r = push(src, {"--stats", "--stream", "main"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(reads(r.out).files, c.read) << r.out;
    EXPECT_EQ(reads(r.out).unread, 4 - c.read) << r.out;
    EXPECT_GE(summary_count(r.out, "new"), c.uploaded_at_least) << r.out;
    EXPECT_LE(summary_count(r.out, "new"), c.uploaded_at_most) << r.out;
    // What the stream points at is the tree as it is now.
    const fs::path out = dir.path() / "check";
    fs::remove_all(out);
    auto q = pull(out, {"--stream", "main"});
    ASSERT_EQ(q.exit_code, 0) << q.err;
    EXPECT_EQ(read_tree(out), tree);
  }

  // --no-cache reads everything and writes the cache afresh, so the next push reads nothing
  // (c.bin's time moved since the cache before it); a damaged cache is ignored, and the push
  // writes a good one.
  fs::last_write_time(src / "c/c.bin", kHourAgo());
  auto all = push(src, {"--stats", "--no-cache"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(reads(all.out).files, 4) << all.out;
  auto settle = push(src, {"--stats"});
  ASSERT_EQ(settle.exit_code, 0) << settle.err;
  EXPECT_EQ(reads(settle.out).files, 0) << settle.out;
  const fs::path cache = cache_of(home, src);
  ASSERT_FALSE(cache.empty());
  damage(cache);
  auto damaged = push(src, {"--stats"});
  ASSERT_EQ(damaged.exit_code, 0) << damaged.err;
  EXPECT_EQ(reads(damaged.out), (Reads{4, static_cast<long>(tree["a.bin"].size() + tree["b.bin"].size() + 300001), 0}))
      << damaged.out;
  auto rebuilt = push(src, {"--stats"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_EQ(reads(rebuilt.out), (Reads{0, 0, 4})) << rebuilt.out;
}

TEST_F(Client, APullSkipsWhatItWroteRepairsHandEditsAndVerifyNamesExactlyTheChangedFiles) {
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  Tree v1 = {{"a.bin", random_bytes(300000, 51)}, {"b.bin", random_bytes(300000, 52)},
             {"c/c.bin", random_bytes(300000, 53)}, {"d.txt", "d"}, {"big.bin", random_bytes(6u << 20, 54)}};
  write_tree(src, v1);
  ASSERT_EQ(push(src, {"--stream", "main"}).exit_code, 0);
  auto first = pull(dst, {"--stream", "main", "--stats"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(reads(first.out), (Reads{0, 0, 0})) << first.out;  // nothing there to read

  auto again = pull(dst, {"--stream", "main", "--stats"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(reads(again.out), (Reads{0, 0, 5})) << again.out;
  EXPECT_NE(again.out.find(", 5 files skipped unread, "), std::string::npos) << again.out;
  EXPECT_EQ(summary_count(again.out, "downloaded"), 0) << again.out;
  auto clean = zelvo({"verify", client_under_test().path(dst)});
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_TRUE(std::regex_match(clean.out, std::regex("verified [0-9a-f]{32}: 5 files, .* 0 differ from the build\n"))) << clean.out;

  // Edited by hand: same size, other bytes; removed; made longer with its time put back.
  std::string edited = v1["a.bin"];
  edited[1000] ^= 1;
  e2e::write_file(dst / "a.bin", edited);
  fs::remove(dst / "b.bin");
  const auto t = fs::last_write_time(dst / "c/c.bin");
  e2e::write_file(dst / "c/c.bin", v1["c/c.bin"] + "x");
  fs::last_write_time(dst / "c/c.bin", t);
  auto differ = zelvo({"verify", client_under_test().path(dst)});
  EXPECT_EQ(differ.exit_code, 1) << differ.err;
  EXPECT_TRUE(std::regex_match(differ.out, std::regex("changed a\\.bin\nmissing b\\.bin\nchanged c/c\\.bin\n"
                                                      "verified [0-9a-f]{32}: 5 files, .* 3 differ from the build\n")))
      << differ.out;

  // The next pull reads the edited files, repairs them, and leaves the rest unread.
  auto repair = pull(dst, {"--stream", "main", "--stats"});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(reads(repair.out).files, 2) << repair.out;
  EXPECT_EQ(reads(repair.out).unread, 2) << repair.out;
  EXPECT_EQ(read_tree(dst), v1);
  EXPECT_EQ(zelvo({"verify", client_under_test().path(dst)}).exit_code, 0);

  // A changed build: the changed file is put together from the ranges it keeps, unread.
  Tree v2 = v1;
  v2["big.bin"].replace(3u << 20, 1000, random_bytes(1000, 55));
  write_tree(src, v2);
  ASSERT_EQ(push(src, {"--stream", "main"}).exit_code, 0);
  auto changed = pull(dst, {"--stream", "main", "--stats", "--delete"});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(reads(changed.out), (Reads{0, 0, 4})) << changed.out;
  EXPECT_GE(summary_count(changed.out, "downloaded"), 1) << changed.out;
  EXPECT_LE(summary_count(changed.out, "downloaded"), 2) << changed.out;
  EXPECT_EQ(read_tree(dst), v2);
  EXPECT_TRUE(fs::exists(dst / ".zelvo" / "state"));  // --delete leaves the state alone

  // A state that cannot be trusted is ignored (every file read, nothing downloaded) and
  // written anew: damaged, cut short, sealed by another user, or another directory's.
  const fs::path state = dst / ".zelvo" / "state";
  const fs::path other = dir.path() / "other";
  ASSERT_EQ(pull(other, {"--stream", "main"}).exit_code, 0);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"damaged", [&] { damage(state); }, true},
      {"cut short", [&] { fs::resize_file(state, fs::file_size(state) / 2); }, true},
      {"another user's",
       [&] {
         if (client_under_test().windows()) return damage(state);  // Wine keeps one cache folder for all
         const fs::path theirs = dir.path() / "theirs";
         fs::create_directories(dir.path() / "their-home");
         ASSERT_EQ(zelvo({"pull", "--game", "g", "--platform", "linux", "--stream", "main", client_under_test().path(theirs)},
                         {{"HOME", (dir.path() / "their-home").string()}}).exit_code, 0);
         fs::copy_file(theirs / ".zelvo" / "state", state, fs::copy_options::overwrite_existing);
       },
       true},
      {"another directory's",
       [&] { fs::copy_file(other / ".zelvo" / "state", state, fs::copy_options::overwrite_existing); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    auto spoilt = pull(dst, {"--stream", "main", "--stats"});
    ASSERT_EQ(spoilt.exit_code, 0) << spoilt.err;
    EXPECT_EQ(spoilt.err.find("warning: ignoring the state in ") != std::string::npos, c.warned) << spoilt.err;
    EXPECT_EQ(reads(spoilt.out).files, 5) << spoilt.out;
    EXPECT_EQ(summary_count(spoilt.out, "downloaded"), 0) << spoilt.out;
    EXPECT_EQ(read_tree(dst), v2);
    auto rebuilt = pull(dst, {"--stream", "main", "--stats"});
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
    EXPECT_EQ(reads(rebuilt.out), (Reads{0, 0, 5})) << rebuilt.out;
    EXPECT_EQ(rebuilt.err, "");
  }

  // --verify reads every file whatever the state says; the state is never pushed.
  auto verified = pull(dst, {"--stream", "main", "--stats", "--verify"});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(reads(verified.out).files, 5) << verified.out;
  auto pushed = push(dst);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  EXPECT_TRUE(std::regex_search(pushed.out, std::regex("^pushed [0-9a-f]{32}: 5 files, "))) << pushed.out;

  // A directory no pull filled holds no build to verify against.
  auto none = zelvo({"verify", client_under_test().path(src)});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("holds no build this user pulled"), std::string::npos) << none.err;
}
