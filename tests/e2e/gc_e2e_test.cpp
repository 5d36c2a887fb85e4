// Garbage collection end to end: the `gc` command's report and exit status, the daily sweep
// of `serve`, and a push that reuses an old chunk while sweeps run.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/manifest.hpp"
#include "server/content/local_files.hpp"
#include "harness.hpp"
#include "engine.hpp"
#include "meta_db.hpp"
#include "server/db/builds.hpp"
#include "server/db/open.hpp"
#include "server/db/schema.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// Seconds in a day. Files aged 2 * kDay are old enough that the sweep judges them by references
// alone, as the tests below expect.
constexpr std::int64_t kDay = 86400;

// The hash's first 16 bytes as raw bytes, the form in which a /have request body names one chunk.
std::string raw16(const core::ChunkHash& h) {
  return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16);
}

// Each test gets a fresh temp directory with a store at root. Helpers write chunks, manifests and
// builds directly, and then the gc command or a server runs against root as a child process. sizes
// records every chunk's byte count for build() and bytes_of.
class Gc : public ::testing::Test {
 protected:
  // ErrorsEndTheCommandWithStatus1 calls this again after deleting root, so it must build the
  // store from nothing; emplace replaces the previous store.
  void SetUp() override {
    root = dir.path() / "store";
    auto s = server::disk::LocalStore::open(root);
    ASSERT_TRUE(s.has_value());
    store.emplace(*s);
  }

  // Stores a chunk of `size` bytes unique to the name, two days old.
  core::ChunkHash chunk(const std::string& name, std::size_t size) {
    // The name padded with dots up to size, so distinct names give distinct hashes. For example,
    // chunk("d1", 1000) is "d1" followed by 998 dots. size must be at least name.size(), or the
    // subtraction wraps.
    std::string bytes = name + std::string(size - name.size(), '.');
    auto h = core::ChunkHash::of(bytes);
    EXPECT_TRUE(store->put_chunk(h, bytes).has_value());
    e2e::age(store->chunk_path(h), 2 * kDay);
    sizes[h] = size;
    return h;
  }

  // Stores and registers a build of the chunks, registered 30 days ago, manifest two days old.
  core::ChunkHash build(const std::string& name, const std::vector<core::ChunkHash>& chunks) {
    core::FileEntry f{name + ".pak", {}};
    // sizes.at throws for a hash that was not made through chunk().
    for (const auto& h : chunks) f.chunks.push_back({h, static_cast<std::uint32_t>(sizes.at(h))});
    auto id = store->put_manifest(core::Manifest{{f}});
    EXPECT_TRUE(id.has_value());
    e2e::age(store->manifest_path(*id), 2 * kDay);
    // Opens the metadata the way the server does: SQLite in root, or the store's own PostgreSQL
    // database on PostgreSQL runs.
    auto c = db::open(db::Location{root, e2e::database_url(root)});
    EXPECT_TRUE(c.has_value());
    auto r = db::register_build(**c, *id, core::BuildMeta{"g", "win"}, 1, 1, 1, "ana");
    EXPECT_TRUE(r.has_value() && *r);
    // Backdated 30 days so that the age rule does not keep the build;
    // RetentionOptionsReachTheSweep shows that a build registered just now survives the default
    // sweep.
    e2e::sql_exec(root, "UPDATE builds SET created_at = unixepoch() - 30 * 86400 WHERE id = x'" +
                            id->to_hex() + "'");
    return *id;
  }

  // A set of paths relative to the subdirectory, so snapshots compare regardless of listing order;
  // throws if the subdirectory is missing.
  std::set<std::string> files(const std::string& sub) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root / sub))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root / sub).string());
    return out;
  }
  std::vector<std::vector<std::string>> rows(const std::string& query) { return e2e::sql_rows(root, query); }

  e2e::RunResult gc(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"--root", root.string(), "gc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_command(argv);
  }

  // Sums the recorded sizes and formats them with fmt_bytes, so the expected reports match
  // whatever that formatter prints.
  std::string bytes_of(std::initializer_list<core::ChunkHash> hs) {
    std::uint64_t n = 0;
    for (const auto& h : hs) n += sizes.at(h);
    return core::fmt_bytes(n);
  }

  e2e::TempDir dir;
  fs::path root;
  std::optional<server::disk::LocalStore> store;
  std::map<core::ChunkHash, std::size_t> sizes;
};

// One dead build (its own chunks d1, d2 and a chunk it shares with a pinned build).
class GcOneDeadBuild : public Gc {
 protected:
  // dead holds d1, d2 and shared; pinned holds kept and shared. Only d1 and d2 are unreachable,
  // since shared is still referenced by the pinned build.
  void SetUp() override {
    Gc::SetUp();
    d1 = chunk("d1", 1000);
    d2 = chunk("d2", 2000);
    shared = chunk("shared", 300);
    kept = chunk("kept", 40);
    dead = build("dead", {d1, d2, shared});
    pinned = build("pinned", {kept, shared});
    // The event dated 91 days ago is one the sweep prunes; the real run below expects the events
    // table empty.
    e2e::sql_exec(root, "UPDATE builds SET pinned = 1 WHERE id = x'" + pinned.to_hex() + "';"
                        "INSERT INTO events (at, who, action, detail) VALUES (unixepoch() - 91 * 86400, 'ana', 'push', 'old')");
  }
  core::ChunkHash d1, d2, shared, kept, dead, pinned;
};

TEST_F(GcOneDeadBuild, DryRunReportsAndChangesNothingThenTheRealRunRemoves) {
  const auto builds = rows("SELECT hex(id) FROM builds ORDER BY id");
  const auto objects = files("objects");
  const auto manifests = files("manifests");
  const auto events = rows("SELECT seq, detail FROM events");
  // Removing d1 and d2 frees 3000 bytes; shared and kept, 340 bytes, stay.
  const std::string removing = "1 builds, 2 chunks (" + bytes_of({d1, d2}) + "); keeping 2 chunks (" +
                               bytes_of({shared, kept}) + ")\n";

  auto dry = gc({"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would remove " + removing);
  EXPECT_EQ(dry.err, "");
  EXPECT_EQ(rows("SELECT hex(id) FROM builds ORDER BY id"), builds);
  EXPECT_EQ(files("objects"), objects);
  EXPECT_EQ(files("manifests"), manifests);
  EXPECT_EQ(rows("SELECT seq, detail FROM events"), events);

  auto real = gc();
  EXPECT_EQ(real.exit_code, 0) << real.err;
  EXPECT_EQ(real.out, "removed " + removing);
  EXPECT_EQ(real.err, "");
  // lower() because to_hex is compared as lower case while hex() gives upper case.
  EXPECT_EQ(rows("SELECT lower(hex(id)) FROM builds"), (std::vector<std::vector<std::string>>{{pinned.to_hex()}}));
  EXPECT_EQ(files("manifests"), std::set<std::string>{pinned.to_hex()});
  EXPECT_FALSE(fs::exists(store->chunk_path(d1)));
  EXPECT_FALSE(fs::exists(store->chunk_path(d2)));
  EXPECT_TRUE(fs::exists(store->chunk_path(shared)));
  EXPECT_TRUE(fs::exists(store->chunk_path(kept)));
  // The command prunes old events but writes none of its own.
  EXPECT_TRUE(rows("SELECT seq FROM events").empty());

  // A second run finds nothing left to remove and reports the same kept chunks.
  auto again = gc();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "removed 0 builds, 0 chunks (0 B); keeping 2 chunks (" + bytes_of({shared, kept}) + ")\n");
}

TEST_F(GcOneDeadBuild, RetentionOptionsReachTheSweep) {
  // Registered just now: only the age rule keeps it.
  e2e::sql_exec(root, "UPDATE builds SET created_at = unixepoch() WHERE id = x'" + dead.to_hex() + "'");
  // With default retention the fresh, unpinned build is kept, so all four chunks stay.
  EXPECT_EQ(gc({"--dry-run"}).out, "would remove 0 builds, 0 chunks (0 B); keeping 4 chunks (" +
                                       bytes_of({d1, d2, shared, kept}) + ")\n");
  EXPECT_EQ(gc({"--dry-run", "--keep-days", "0"}).out,
            "would remove 1 builds, 2 chunks (" + bytes_of({d1, d2}) + "); keeping 2 chunks (" +
                bytes_of({shared, kept}) + ")\n");
}

TEST_F(Gc, ErrorsEndTheCommandWithStatus1) {
  struct Case {
    std::string label;
    // The arrangers are captureless lambdas, which convert to this plain function pointer.
    void (*arrange)(const fs::path& root);
    std::string err;
  };
  const std::vector<Case> cases = {
      {"old schema",
       [](const fs::path& root) { e2e::sql_exec(root, "CREATE TABLE builds (id BLOB PRIMARY KEY)"); },
       "error: meta.sqlite has an old dev schema; delete it and re-create tokens\n"},
      {"root is a file",
       [](const fs::path& root) {
         fs::remove_all(root);
         std::ofstream(root) << "x";
       },
       "error: Not a directory (os error 20)\n"},
      // Listed under its upper-case name, gone from the path the hash gives: like a chunk
      // another sweep removed first.
      {"deletion fails",
       [](const fs::path& root) {
         // Two days old, so the sweep tries to delete it.
         fs::path p = root / "objects" / "AB" / "CDEF0123456789ABCDEF0123456789";
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "x";
         e2e::age(p, 2 * kDay);
       },
       "error: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An old file layout is SQLite's own.
    if (c.label == "old schema" && e2e::on_postgres()) continue;
    // Each case starts from a fresh store, because the arrangers break root in different ways.
    fs::remove_all(root);
    SetUp();
    // An ASSERT failing inside SetUp only returns from SetUp, so this check stops the case from
    // running on a half-built store.
    ASSERT_FALSE(HasFatalFailure());
    c.arrange(root);
    auto r = gc();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A push checks its chunks with /have, or uploads one the store already holds, and the
// store's copy is old and referenced by no build: a sweep before the manifest arrives must
// not take it.
TEST_F(Gc, ChunksAPushReusesSurviveASweep) {
  // All three chunks are two days old and referenced by no build; only untouched is left unclaimed
  // by the push.
  auto by_have = chunk("reported by have", 500);
  auto by_put = chunk("uploaded again", 600);
  auto untouched = chunk("nobody asked", 700);
  const std::string token = e2e::create_token(root, "ana");
  e2e::ServerProcess server(root, {"--no-gc"});

  auto have = server.authed(token, "POST", "/have", raw16(by_have));
  ASSERT_EQ(have.status, 200u);
  EXPECT_EQ(have.body, "");
  // Rebuilds the bytes chunk("uploaded again", 600) wrote, so the upload hashes to by_put.
  std::string again = "uploaded again";
  again += std::string(600 - again.size(), '.');
  ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + by_put.to_hex(), again).status, 200u);

  // The command runs as a separate process while the server holds the push's chunks. Only
  // untouched, 700 bytes, may go.
  auto r = gc();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "removed 0 builds, 1 chunks (" + bytes_of({untouched}) + "); keeping 2 chunks (" +
                       bytes_of({by_have, by_put}) + ")\n");

  // The push completes: its manifest registers and every chunk is there to pull.
  core::FileEntry f{"game.pak", {{by_have, 500}, {by_put, 600}}};
  std::string manifest = core::to_bytes(core::Manifest{{f}});
  auto put = server.authed(token, "PUT", "/manifests/" + core::ChunkHash::of(manifest).to_hex() +
                                             "?game=g&platform=win", manifest);
  EXPECT_EQ(put.status, 200u) << put.body;
  for (const auto& h : {by_have, by_put}) EXPECT_EQ(server.authed(token, "GET", "/chunks/" + h.to_hex()).status, 200u);
}

// Waits until the server has written text containing `what` to the stream, or gives up.
bool wait_for(const std::function<std::string()>& stream, const std::string& what) {
  // Polls every 20 ms for up to 60 s; stream is called again each time so that it sees fresh
  // output.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stream().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(GcOneDeadBuild, ServeSweepsOnceAtStart) {
  // Without --no-gc the server sweeps at start.
  e2e::ServerProcess server(root);
  const std::string summary = "gc: removed 1 builds, 2 chunks (" + bytes_of({d1, d2}) + " freed); 2 chunks kept\n";
  ASSERT_TRUE(wait_for([&] { return server.out(); }, summary)) << server.out() << server.err();
  // Skips the first output line and requires the rest to be the summary alone, which means one
  // sweep.
  EXPECT_EQ(server.out().substr(server.out().find('\n') + 1), summary);
  EXPECT_EQ(server.err(), "");
  // Unlike the command, the server's sweep records a gc event, and the 91-day-old event is pruned,
  // leaving only this one.
  EXPECT_EQ(rows("SELECT who, action, coalesce(game, 'NULL'), detail FROM events"),
            (std::vector<std::vector<std::string>>{
                {"server", "gc", "NULL", "removed 1 builds, 2 chunks (" + bytes_of({d1, d2}) + ")"}}));
  // The pinned build remains.
  EXPECT_EQ(rows("SELECT count(*) FROM builds"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(Gc, ServeReportsAFailedSweepAndKeepsServing) {
  fs::path p = root / "objects" / "AB" / "CDEF0123456789ABCDEF0123456789";
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  e2e::age(p, 2 * kDay);
  e2e::ServerProcess server(root);
  // Waits for the first complete line on stderr, which is the sweep's failure report.
  ASSERT_TRUE(wait_for([&] { return server.err(); }, "\n")) << server.out();
  EXPECT_EQ(server.err(), "gc failed: No such file or directory (os error 2)\n");
  EXPECT_EQ(server.request("GET", "/healthz").status, 200u);
  // A failed sweep records no event.
  EXPECT_TRUE(rows("SELECT seq FROM events").empty());
}

TEST_F(GcOneDeadBuild, NoGcStartsNoSweep) {
  const std::string token = e2e::create_token(root, "ana");
  e2e::ServerProcess server(root, {"--no-gc"});
  EXPECT_EQ(server.authed(token, "GET", "/whoami").status, 200u);
  // The only output is the serving line, which shows that no sweep summary followed; both builds
  // remain below.
  EXPECT_EQ(server.out(), "serving " + root.string() + " on http://127.0.0.1:" + std::to_string(server.port()) + "\n");
  EXPECT_EQ(rows("SELECT count(*) FROM builds"), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
