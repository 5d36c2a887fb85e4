// The server with its content in the run's object store (Ceph) and its index in PostgreSQL:
// what only that layout must prove. Killed mid-upload, it never marks an object stored that
// is not; pushes racing sweeps never leave a registered build with a missing chunk; a store
// that throttles or drops connections is retried, and one that keeps failing gives clean 500s.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "admin_session.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/s3_engine.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::ServerProcess;
using zelvo::test::FaultProxy;
using zelvo::test::S3Engine;

using zelvo::test::random_bytes;

// Takes the hash's 16 raw bytes, the record format of /have: a request is the concatenation of
// such records and the reply lists the missing ones.
std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

// The object-store URL the harness gave the server at root, read back from its command line.
std::string store_url_of(const ServerProcess& server) {
  // /proc/PID/cmdline holds the arguments separated by NUL bytes. The flag is therefore searched
  // with its trailing NUL, and the value runs to the next NUL, so "--object-store\0VALUE\0" yields
  // VALUE. An empty result means the flag was not passed.
  const std::string cmdline = e2e::read_file("/proc/" + std::to_string(server.pid()) + "/cmdline");
  const std::string flag = std::string("--object-store") + '\0';
  const auto at = cmdline.find(flag);
  if (at == std::string::npos) return {};
  const auto start = at + flag.size();
  return cmdline.substr(start, cmdline.find('\0', start) - start);
}

// A client of the bucket at the server's prefix, straight to the engine.
objstore::S3Client bucket_client(const std::string& url) {
  // Region and credentials come from the environment through S3Engine. The parsed location keeps
  // the server's prefix, so chunk_key addresses the objects the server wrote.
  const S3Engine engine = S3Engine::from_env();
  auto location = objstore::parse_location(url, engine.region);
  // EXPECT_TRUE is used here because ASSERT_* works only in functions returning void.
  EXPECT_TRUE(location.has_value());
  return objstore::S3Client(*location, engine.credentials);
}

// Fixture for tests that need the object-store layout. Each test gets its own temporary directory
// as the server root, and the whole test is skipped when the run is not on the object store.
class ObjectStoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::on_object_store()) GTEST_SKIP() << "runs with the object store only";
  }
  e2e::TempDir dir_;
};

// Starts 32 concurrent 2 MiB uploads and kills the server once four have ended. Every chunk row in
// state "1" must then have an object in the bucket whose bytes hash to its name, and every upload
// answered 200 must be among those rows.
TEST_F(ObjectStoreServer, KilledDuring32UploadsEveryStoredRowHasItsObject) {
  auto server = std::make_unique<ServerProcess>(dir_.path());
  const std::string token = e2e::create_token(dir_.path(), "ci");
  const std::string url = store_url_of(*server);
  ASSERT_FALSE(url.empty());

  constexpr int kUploads = 32;
  std::vector<std::string> chunks;
  // 2 << 20 is 2 MiB. Each chunk gets its own seed (100 + i), so all 32 hashes differ.
  for (int i = 0; i < kUploads; ++i) chunks.push_back(random_bytes(2 << 20, 100 + static_cast<unsigned>(i)));
  std::atomic<int> answered{0};
  // Each thread writes only its own slot. The joins below order those writes before they are read.
  std::vector<int> status(kUploads, 0);
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&, i] {
      try {
        auto put = server->authed(token, "PUT", "/chunks/" + core::ChunkHash::of(chunks[i]).to_hex(), chunks[i]);
        status[i] = static_cast<int>(put.status);
      } catch (const std::exception&) {
        // Cut off by the kill.
      }
      // Counted on both outcomes, so the wait below sees progress even when requests fail.
      ++answered;
    });
  }
  while (answered.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The kill comes once at least four requests have ended. Which of the others are in flight is
  // left to timing.
  server->kill();
  for (auto& t : uploads) t.join();

  // Only rows whose state is "1" are held to the stored guarantee. The loop skips the rest.
  const auto rows = e2e::sql_rows(dir_.path(), "SELECT hex(hash), state FROM chunks ORDER BY hash");
  objstore::S3Client bucket = bucket_client(url);
  std::set<std::string> stored;
  for (const auto& row : rows) {
    if (row[1] != "1") continue;
    auto h = core::ChunkHash::parse(row[0]);
    ASSERT_TRUE(h.has_value());
    // The object is read from the bucket directly, not through the server, so a row claiming
    // storage without an object fails here.
    auto object = bucket.get(bucket.location().chunk_key(*h));
    ASSERT_TRUE(object.has_value()) << row[0] << ": " << object.error().message;
    EXPECT_TRUE(core::ChunkHash::of(*object) == *h) << row[0];
    stored.insert(h->to_hex());
  }
  // Every upload that was answered 200 is among them.
  for (int i = 0; i < kUploads; ++i) {
    if (status[i] != 200) continue;
    EXPECT_TRUE(stored.contains(core::ChunkHash::of(chunks[i]).to_hex())) << i;
  }
  // Rules out a run where nothing got stored, which would leave the checks above with nothing to
  // check.
  EXPECT_GE(stored.size(), 1u);

  // A new server on the same store: /have says exactly which are stored, and the rest upload.
  server = std::make_unique<ServerProcess>(dir_.path());
  std::string asked;
  for (const auto& c : chunks) asked += raw16(core::ChunkHash::of(c));
  // The reply holds the hashes not stored, 16 bytes each, so its size over 16 is the count
  // missing. For example, 32 asked with 5 stored gives 27 records, or 432 bytes.
  auto have = server->authed(token, "POST", "/have", asked);
  ASSERT_EQ(have.status, 200u);
  EXPECT_EQ(have.body.size() / 16, kUploads - stored.size());
  // Every chunk is sent again whether stored or not, and each upload must be answered 200.
  for (const auto& c : chunks)
    EXPECT_EQ(server->authed(token, "PUT", "/chunks/" + core::ChunkHash::of(c).to_hex(), c).status, 200u);
  for (const auto& c : chunks) EXPECT_TRUE(server->authed(token, "GET", "/chunks/" + core::ChunkHash::of(c).to_hex()).body == c);
}

// Stores 120 chunks and ages them two days so that a sweep treats them as garbage. Three pushers
// then register eight builds each, each build mixing twelve of those old chunks with three new
// ones, while gc runs in a loop. After one final sweep, all 24 builds must return every chunk with
// matching bytes.
TEST_F(ObjectStoreServer, PushesRacingSweepsNeverLeaveABuildWithAMissingChunk) {
  ServerProcess server(dir_.path());
  const std::string token = e2e::create_token(dir_.path(), "ci");
  // Chunks no build uses, stored two days ago: garbage to a sweep unless a push reuses them.
  constexpr int kOld = 120;
  std::vector<std::string> old;
  for (int i = 0; i < kOld; ++i) {
    old.push_back(random_bytes(4096, 1000 + static_cast<unsigned>(i)));
    ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(old.back()).to_hex(), old.back()).status, 200u);
  }
  // 172800 seconds is two days. touched_at is shifted in the database so that no real time has to
  // pass.
  e2e::sql_exec(dir_.path(), "UPDATE chunks SET touched_at = touched_at - 172800");

  std::atomic<bool> pushing{true};
  std::atomic<int> sweeps{0};
  // Runs the gc command as a separate process on the same root, back to back until the pushers
  // finish. Every run must exit 0.
  std::thread sweeper([&] {
    while (pushing.load()) {
      auto r = e2e::run_command({"--root", dir_.path().string(), "gc"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ++sweeps;
    }
  });
  constexpr int kPushers = 3, kBuildsEach = 8;
  std::vector<std::vector<core::ChunkHash>> registered(kPushers);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      // Seeded with the pusher's index so the picks repeat from run to run. Each thread has its
      // own generator.
      std::mt19937 pick(static_cast<unsigned>(p));
      for (int b = 0; b < kBuildsEach; ++b) {
        core::FileEntry file{"f.bin", {}};
        std::vector<const std::string*> bodies;
        std::vector<std::string> fresh;
        // Seeds 50'000 + p*1000 + b*10 + k stay distinct for p < 3, b < 8 and k < 3 (p=2, b=7, k=1
        // gives 52071), and none fall in the 1000–1119 range used for the old chunks.
        for (int k = 0; k < 3; ++k) fresh.push_back(random_bytes(4096, static_cast<unsigned>(50'000 + p * 1000 + b * 10 + k)));
        // Picks are drawn with replacement, so a build may list the same old chunk more than once.
        for (int k = 0; k < 12; ++k) bodies.push_back(&old[pick() % kOld]);
        // Pointers into fresh stay valid because fresh is not resized after this point.
        for (const auto& f : fresh) bodies.push_back(&f);
        std::string asked;
        for (const auto* body : bodies) {
          file.chunks.push_back({core::ChunkHash::of(*body), static_cast<std::uint32_t>(body->size())});
          asked += raw16(core::ChunkHash::of(*body));
        }
        // Old chunks reported present here are not uploaded again. The manifest below therefore
        // relies on them surviving any sweep that runs between this call and its registration.
        auto have = server.authed(token, "POST", "/have", asked);
        ASSERT_EQ(have.status, 200u) << have.body;
        std::set<std::string> missing;
        // Splits the reply into 16-byte hashes. The at + 16 bound skips a trailing partial record.
        for (std::size_t at = 0; at + 16 <= have.body.size(); at += 16) missing.insert(have.body.substr(at, 16));
        for (const auto* body : bodies) {
          if (!missing.contains(raw16(core::ChunkHash::of(*body)))) continue;
          ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(*body).to_hex(), *body).status, 200u);
        }
        // The manifest's id is the hash of its own bytes, and the server checks it against the
        // path.
        const std::string manifest = core::to_bytes(core::Manifest{{file}});
        const auto id = core::ChunkHash::of(manifest);
        // The version p.b is unique per build, so no registration clashes under game race,
        // platform win.
        auto put = server.authed(token, "PUT",
                                 "/manifests/" + id.to_hex() + "?game=race&platform=win&version=" +
                                     std::to_string(p) + "." + std::to_string(b),
                                 manifest);
        ASSERT_EQ(put.status, 200u) << put.body;
        // Each thread appends only to its own vector, so registered needs no lock.
        registered[p].push_back(id);
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Cleared only after every pusher has joined, so sweeps overlap the whole push phase. The
  // sweeper finishes its current run before it exits.
  pushing = false;
  sweeper.join();
  EXPECT_GE(sweeps.load(), 1);
  // One more sweep after the last push, then every build must pull whole.
  ASSERT_EQ(e2e::run_command({"--root", dir_.path().string(), "gc"}).exit_code, 0);
  std::size_t builds = 0;
  for (const auto& ids : registered) {
    for (const auto& id : ids) {
      ++builds;
      auto manifest = server.authed(token, "GET", "/manifests/" + id.to_hex());
      ASSERT_EQ(manifest.status, 200u) << manifest.body;
      auto decoded = core::from_bytes(manifest.body);
      ASSERT_TRUE(decoded.has_value());
      // These manifests have a single file, so at(0) covers every reference.
      for (const auto& ref : decoded->files.at(0).chunks) {
        auto chunk = server.authed(token, "GET", "/chunks/" + ref.hash.to_hex());
        ASSERT_EQ(chunk.status, 200u) << "build " << id.to_hex() << " chunk " << ref.hash.to_hex() << ": " << chunk.body;
        EXPECT_TRUE(core::ChunkHash::of(chunk.body) == ref.hash);
      }
    }
  }
  EXPECT_EQ(builds, static_cast<std::size_t>(kPushers * kBuildsEach));
}

// Puts a FaultProxy between the server and the engine. The checks expect retries to hide short
// faults, a 500 carrying the store's SlowDown text for faults that last, no stored mark for a
// failed upload, and a sweep that deletes nothing while it cannot read a live manifest.
TEST_F(ObjectStoreServer, ThrottledOrFailingStoreIsRetriedThenACleanError) {
  const S3Engine engine = S3Engine::from_env();
  FaultProxy proxy(engine.port);
  const auto database = e2e::database_url(dir_.path());
  ASSERT_TRUE(database.has_value());
  // The URL points the server at the proxy's port, under a prefix from S3Engine::unique_prefix, so
  // injected faults reach this server's requests.
  const std::string url = "s3+http://127.0.0.1:" + std::to_string(proxy.port()) + "/" + engine.bucket + "/" +
                          S3Engine::unique_prefix();
  // The database and the store are given explicitly on the command line, and the store credentials
  // are passed in the environment.
  ServerProcess server(dir_.path(), {"--database", *database, "--object-store", url},
                       {{"AWS_ACCESS_KEY_ID", engine.credentials.access_key},
                        {"AWS_SECRET_ACCESS_KEY", engine.credentials.secret_key}});
  const std::string token = e2e::create_token(dir_.path(), "ci");

  const std::string a = random_bytes(100'000, 1), b = random_bytes(100'000, 2);
  const auto ha = core::ChunkHash::of(a), hb = core::ChunkHash::of(b);
  // Throttled twice, then through.
  proxy.inject(FaultProxy::Fault::slow_down, 2);
  EXPECT_EQ(server.authed(token, "PUT", "/chunks/" + ha.to_hex(), a).status, 200u);
  EXPECT_EQ(proxy.faults_served(), 2);
  // A reset connection on the way back, then through.
  proxy.inject(FaultProxy::Fault::reset, 1);
  auto got = server.authed(token, "GET", "/chunks/" + ha.to_hex());
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.body == a);

  // Throttled for good: a clean 500 with the store's words, and nothing marked stored.
  proxy.inject(FaultProxy::Fault::slow_down, 1000);
  auto put = server.authed(token, "PUT", "/chunks/" + hb.to_hex(), b);
  EXPECT_EQ(put.status, 500u);
  EXPECT_NE(put.body.find("SlowDown"), std::string::npos) << put.body;
  // A GET of the chunk stored earlier fails the same way: the store's error becomes a 500, not a
  // 404.
  auto fetch = server.authed(token, "GET", "/chunks/" + ha.to_hex());
  EXPECT_EQ(fetch.status, 500u);
  EXPECT_NE(fetch.body.find("SlowDown"), std::string::npos) << fetch.body;
  // A count of 0 stops the injected faults before the checks that follow.
  proxy.inject(FaultProxy::Fault::slow_down, 0);
  auto have = server.authed(token, "POST", "/have", raw16(ha) + raw16(hb));
  // Only hb comes back as missing. The failed upload left it unstored, while ha stays stored.
  EXPECT_TRUE(have.body == raw16(hb));
  // decode(..., 'hex') is PostgreSQL syntax. It is written out directly because for_postgres
  // rewrites only x'..' literals.
  EXPECT_EQ(e2e::sql_rows(dir_.path(),
                          "SELECT state FROM chunks WHERE hash = decode('" + hb.to_hex() + "', 'hex')"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // And once the store is back, the same upload stores it.
  EXPECT_EQ(server.authed(token, "PUT", "/chunks/" + hb.to_hex(), b).status, 200u);
  EXPECT_TRUE(server.authed(token, "GET", "/chunks/" + hb.to_hex()).body == b);

  // A sweep that cannot read a live build's manifest deletes nothing: b is unreferenced and
  // past its lease, but it stays until a sweep can tell what is live.
  const std::string manifest = core::to_bytes(core::Manifest{{core::FileEntry{"a", {{ha, 100'000}}}}});
  const auto id = core::ChunkHash::of(manifest);
  ASSERT_EQ(server.authed(token, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win", manifest).status, 200u);
  // 259200 seconds is three days, past the lease, so hb qualifies by age. ha is kept because the
  // build just registered references it.
  e2e::sql_exec(dir_.path(), "UPDATE chunks SET touched_at = touched_at - 259200");
  // The sweep goes through the admin page. That needs a signed-in admin session, and the form
  // carries that session's CSRF token.
  const e2e::AdminSession session = e2e::admin_sign_in(server, e2e::create_token(dir_.path(), "boss", true));
  auto headers = session.cookie();
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  // Throttling starts after sign-in so that only the sweep's own requests to the store fail.
  proxy.inject(FaultProxy::Fault::slow_down, 1000);
  auto sweep = server.request("POST", "/admin/gc", "confirm=yes&csrf=" + session.csrf, headers);
  // The page answers 400 with the failure text, and the next fetch shows hb survived.
  EXPECT_EQ(sweep.status, 400u);
  EXPECT_NE(sweep.body.find("<p class=err>gc failed: GET "), std::string::npos) << sweep.body;
  EXPECT_NE(sweep.body.find("SlowDown"), std::string::npos) << sweep.body;
  proxy.inject(FaultProxy::Fault::slow_down, 0);
  EXPECT_TRUE(server.authed(token, "GET", "/chunks/" + hb.to_hex()).body == b);
  // With faults cleared, a gc run from the command line with the same database and store removes
  // hb and keeps ha.
  auto swept = e2e::run_command({"--root", dir_.path().string(), "--database", *database, "--object-store", url, "gc"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_EQ(server.authed(token, "GET", "/chunks/" + hb.to_hex()).status, 404u);
  EXPECT_TRUE(server.authed(token, "GET", "/chunks/" + ha.to_hex()).body == a);
}

// The dashboard's figures come from the index, and a sweep from the page removes what no
// build uses and no push touched within the grace, from the bucket too.
TEST_F(ObjectStoreServer, AdminPagesCountAndSweepTheBucket) {
  ServerProcess server(dir_.path());
  const std::string url = store_url_of(server);
  const std::string admin = e2e::create_token(dir_.path(), "boss", true);
  const e2e::AdminSession session = e2e::admin_sign_in(server, admin);
  auto page = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto headers = session.cookie();
    if (method == "GET") return server.request(method, path, "", headers);
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return server.request(method, path, body + (body.empty() ? "" : "&") + "csrf=" + session.csrf, headers);
  };
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };

  // Sizes are 1000 + 500 + 36 = 1536 bytes, which the dashboard shows as 1.5 KiB.
  std::vector<std::string> chunks{std::string(1000, 'a'), std::string(500, 'b'), std::string(36, 'c')};
  for (const auto& c : chunks)
    ASSERT_EQ(server.authed(admin, "PUT", "/chunks/" + core::ChunkHash::of(c).to_hex(), c).status, 200u);
  // chunks[0] is uploaded a second time, and the dashboard below still counts 3 chunks.
  ASSERT_EQ(server.authed(admin, "PUT", "/chunks/" + core::ChunkHash::of(chunks[0]).to_hex(), chunks[0]).status, 200u);
  const std::string manifest =
      core::to_bytes(core::Manifest{{core::FileEntry{"c.txt", {{core::ChunkHash::of(chunks[2]), 36}}}}});
  const auto id = core::ChunkHash::of(manifest);
  // The build references only chunks[2], the 36-byte chunk, so the other two become garbage once
  // they are old.
  ASSERT_EQ(server.authed(admin, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win", manifest).status, 200u);

  auto dashboard = page("GET", "/admin");
  ASSERT_EQ(dashboard.status, 200u);
  EXPECT_TRUE(has(dashboard.body, "<div class=card><b>1.5 KiB</b><span>store (3 chunks, deduped)</span></div>"))
      << dashboard.body;
  // On this layout the disk-free card reads 0 B.
  EXPECT_TRUE(has(dashboard.body, "<div class=card><b>0 B</b><span>disk free</span></div>")) << dashboard.body;

  // Three days later by the database's clock.
  e2e::sql_exec(dir_.path(), "UPDATE chunks SET touched_at = touched_at - 259200; "
                             "UPDATE manifest_objects SET touched_at = touched_at - 259200");
  // dry=1 reports without removing anything. chunks[0] and chunks[1], 1000 + 500 = 1500 bytes (1.5
  // KiB), would go. The 36-byte chunk stays, and no builds are removed because the one build is
  // live.
  auto dry = page("POST", "/admin/gc", "dry=1");
  ASSERT_EQ(dry.status, 200u);
  EXPECT_TRUE(has(dry.body, "<p>would remove 0 builds and 2 chunks (1.5 KiB); keeping 1 chunks (36 B).</p>")) << dry.body;
  // confirm=yes carries out the sweep and reports the same figures.
  auto real = page("POST", "/admin/gc", "confirm=yes");
  ASSERT_EQ(real.status, 200u);
  EXPECT_TRUE(has(real.body, "<p>removed 0 builds and 2 chunks (1.5 KiB); keeping 1 chunks (36 B).</p>")) << real.body;
  EXPECT_TRUE(has(page("GET", "/admin").body, "<div class=card><b>36 B</b><span>store (1 chunks, deduped)</span></div>"));

  objstore::S3Client bucket = bucket_client(url);
  for (int i : {0, 1}) {
    // Checked in the bucket directly: ENOENT shows the object itself is gone, not only its index
    // row.
    EXPECT_EQ(bucket.get(bucket.location().chunk_key(core::ChunkHash::of(chunks[i]))).error().code, ENOENT) << i;
    EXPECT_EQ(server.authed(admin, "GET", "/chunks/" + core::ChunkHash::of(chunks[i]).to_hex()).status, 404u);
  }
  EXPECT_EQ(server.authed(admin, "GET", "/manifests/" + id.to_hex()).body, manifest);
  EXPECT_EQ(server.authed(admin, "GET", "/chunks/" + core::ChunkHash::of(chunks[2]).to_hex()).body, chunks[2]);
  auto builds = page("GET", "/admin/builds?game=g");
  EXPECT_EQ(builds.status, 200u);
  // The builds page shows ids shortened to their first 12 hex digits.
  EXPECT_TRUE(has(builds.body, id.to_hex().substr(0, 12))) << builds.body;
}

// An upload to the bucket is held whole until stored, so it leases its whole body from the
// memory budget: a chunk larger than the budget is refused (the local store, which writes
// a part at a time, takes it).
TEST_F(ObjectStoreServer, UploadsLeaseTheirWholeBodyFromTheBudget) {
  // 400000 lies between the two bodies used below: the 700'000-byte body exceeds it and gets 413,
  // while the 300'000-byte body fits.
  e2e::write_file(dir_.path() / "server.toml", "max_inflight_bytes = 400000\n");
  ServerProcess server(dir_.path(), {"--config", (dir_.path() / "server.toml").string()});
  const std::string token = e2e::create_token(dir_.path(), "ci");
  const std::string big = random_bytes(700'000, 1), small = random_bytes(300'000, 2);
  auto refused = server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(big).to_hex(), big);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(small).to_hex(), small).status, 200u);
  EXPECT_TRUE(server.authed(token, "GET", "/chunks/" + core::ChunkHash::of(small).to_hex()).body == small);
}

// A local store moved into the bucket while its metadata stays, then the bucket and the
// index made to agree after objects were added, lost and damaged behind their back.
TEST_F(ObjectStoreServer, MigrateCopiesALocalStoreAndReconcileRepairsTheIndex) {
  const auto database = e2e::database_url(dir_.path());
  ASSERT_TRUE(database.has_value());
  const std::string root = dir_.path().string();
  // Without --object-store the server keeps content under root. The database is shared by the
  // local phase and the bucket phase.
  const std::vector<std::string> on_disk{"--database", *database};
  std::vector<std::string> chunks{random_bytes(3000, 1), random_bytes(2000, 2), random_bytes(1000, 3)};
  const std::string manifest = core::to_bytes(core::Manifest{{core::FileEntry{
      "f", {{core::ChunkHash::of(chunks[0]), 3000}, {core::ChunkHash::of(chunks[1]), 2000}}}}});
  const auto id = core::ChunkHash::of(manifest);
  {
    // Scoped so that the local server has stopped before migrate copies its files.
    ServerProcess local(dir_.path(), on_disk);
    const std::string token = e2e::create_token(dir_.path(), "ci");
    for (const auto& c : chunks)
      ASSERT_EQ(local.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(c).to_hex(), c).status, 200u);
    ASSERT_EQ(local.authed(token, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win", manifest).status, 200u);
  }
  ASSERT_TRUE(fs::exists(dir_.path() / "objects"));
  // Three days old on disk: the copies keep that age.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "objects"))
    if (e.is_regular_file()) e2e::age(e.path(), 3 * 86400);

  const S3Engine engine = S3Engine::from_env();
  const std::string url =
      "s3+http://127.0.0.1:" + std::to_string(engine.port) + "/" + engine.bucket + "/" + S3Engine::unique_prefix();
  // Runs migrate with the same root and database into a fresh prefix of the bucket.
  auto copy = [&] {
    return e2e::run_command({"--root", root, "--database", *database, "migrate", "--to-object-store", url});
  };
  auto first = copy();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string where = "s3://" + engine.bucket + url.substr(url.rfind('/'));
  // 3000 + 2000 + 1000 = 6000 bytes, shown as 5.9 KiB. The third chunk is copied even though no
  // build uses it.
  EXPECT_EQ(first.out, "copied 3 chunk objects (5.9 KiB) and 1 manifests from \"" + root + "\" to " + where +
                           "; 0 were there already\n");
  auto again = copy();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // A second run copies nothing: all 4 objects, 3 chunks and 1 manifest, are already there.
  EXPECT_EQ(again.out, "copied 0 chunk objects (0 B) and 0 manifests from \"" + root + "\" to " + where +
                           "; 4 were there already\n");
  // The copies keep the three-day age set on the files, so all 3 stored rows are older than two
  // days.
  const auto aged = e2e::sql_rows(dir_.path(), "SELECT count(*) FROM chunks WHERE state = 1 AND touched_at < unixepoch() - 2 * 86400");
  EXPECT_EQ(aged, (std::vector<std::vector<std::string>>{{"3"}}));

  std::vector<std::string> on_bucket = on_disk;
  on_bucket.insert(on_bucket.end(), {"--object-store", url});
  // A server on the same database that now reads its content from the bucket must serve the
  // migrated manifest and chunks.
  ServerProcess server(dir_.path(), on_bucket);
  const std::string token = e2e::create_token(dir_.path(), "ci2");
  EXPECT_EQ(server.authed(token, "GET", "/manifests/" + id.to_hex()).body, manifest);
  for (const auto& c : chunks) EXPECT_TRUE(server.authed(token, "GET", "/chunks/" + core::ChunkHash::of(c).to_hex()).body == c);

  // Behind the index's back: one object added, one lost, one written with the wrong bytes.
  objstore::S3Client bucket = bucket_client(url);
  const std::string extra = random_bytes(500, 4);
  // Written with the client directly, so the index has no row for it.
  ASSERT_TRUE(bucket.put(bucket.location().chunk_key(core::ChunkHash::of(extra)), extra, false));
  const std::string lost = chunks[2];
  const std::vector<std::string> lost_key{bucket.location().chunk_key(core::ChunkHash::of(lost))};
  ASSERT_TRUE(bucket.remove(lost_key));
  const auto wrong = core::ChunkHash::of(std::string("what it should have been"));
  // Stored under the key of one hash with bytes that hash to something else.
  ASSERT_TRUE(bucket.put(bucket.location().chunk_key(wrong), std::string_view("other bytes"), false));

  auto reconcile = [&] { return e2e::run_command({"--root", root, "--database", *database, "--object-store", url, "reconcile"}); };
  // The first run exits 1 because it found problems. Its 4 listed objects are chunks[0],
  // chunks[1], the extra and the wrong one: 3000 + 2000 + 500 + 11 = 5511 bytes, shown as 5.4 KiB.
  auto found = reconcile();
  EXPECT_EQ(found.exit_code, 1) << found.err;
  EXPECT_EQ(found.out, "listed 4 chunk objects (5.4 KiB) and 1 manifests in " + where +
                           "\nadopted 1 chunk objects and 0 manifests the index did not know"
                           "\ndamaged: chunk " + wrong.to_hex() + " (removed; a push of it stores it again)"
                           "\nmissing: chunk " + core::ChunkHash::of(lost).to_hex() +
                           "\nflagged 1 objects missing: /have reports them missing, so the next push uploads them again\n");
  // The damaged object is removed from the bucket.
  EXPECT_TRUE(bucket.get(bucket.location().chunk_key(wrong)).error().not_found());
  auto have = server.authed(token, "POST", "/have", raw16(core::ChunkHash::of(extra)) + raw16(core::ChunkHash::of(lost)));
  // Only lost is reported missing, because extra was adopted into the index.
  EXPECT_TRUE(have.body == raw16(core::ChunkHash::of(lost)));
  EXPECT_EQ(server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(lost).to_hex(), lost).status, 200u);
  // After lost is pushed again, a second run changes nothing and exits 0: 3000 + 2000 + 500 + 1000
  // = 6500 bytes, shown as 6.3 KiB.
  auto healed = reconcile();
  EXPECT_EQ(healed.exit_code, 0) << healed.err;
  EXPECT_EQ(healed.out, "listed 4 chunk objects (6.3 KiB) and 1 manifests in " + where +
                            "\nadopted 0 chunk objects and 0 manifests the index did not know\n");
}

// The scrape page counts what the store is sent: one PUT per new object, none for a chunk the
// index already has or for /have, one GET per chunk or manifest read.
TEST_F(ObjectStoreServer, ScrapePageCountsTheRequestsSentToTheStore) {
  ServerProcess server(dir_.path());
  const std::string admin = e2e::create_token(dir_.path(), "boss", true);
  // Reads zelvo_object_store_requests_total for one op from /metrics. The leading newline anchors
  // the name at the start of a line, and -1 means the line is absent.
  auto requests = [&](const std::string& op) -> long {
    auto page = server.authed(admin, "GET", "/metrics");
    EXPECT_EQ(page.status, 200u);
    const std::string head = "\nzelvo_object_store_requests_total{op=\"" + op + "\"} ";
    const auto at = page.body.find(head);
    if (at == std::string::npos) return -1;
    return std::stol(page.body.substr(at + head.size()));
  };
  const long listed = requests("list");
  EXPECT_GE(listed, 1);  // the start-up check of the bucket
  EXPECT_EQ(requests("put"), 0);
  EXPECT_EQ(requests("get"), 0);

  const std::vector<std::string> chunks{random_bytes(3000, 1), random_bytes(70000, 2), random_bytes(5, 3)};
  for (const auto& c : chunks)
    ASSERT_EQ(server.authed(admin, "PUT", "/chunks/" + core::ChunkHash::of(c).to_hex(), c).status, 200u);
  // A repeat upload of chunks[1]. The PUT count below shows it never reached the store.
  ASSERT_EQ(server.authed(admin, "PUT", "/chunks/" + core::ChunkHash::of(chunks[1]).to_hex(), chunks[1]).status, 200u);
  std::string have;
  for (const auto& c : chunks) have += raw16(core::ChunkHash::of(c));
  ASSERT_EQ(server.authed(admin, "POST", "/have", have).status, 200u);
  core::FileEntry file{"f.bin", {}};
  for (const auto& c : chunks) file.chunks.push_back({core::ChunkHash::of(c), static_cast<std::uint32_t>(c.size())});
  const std::string manifest = core::to_bytes(core::Manifest{{file}});
  const auto id = core::ChunkHash::of(manifest);
  ASSERT_EQ(server.authed(admin, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win", manifest).status, 200u);
  // Four PUTs: the three distinct chunks and the manifest. Neither the repeat upload nor /have
  // added one.
  EXPECT_EQ(requests("put"), 4);
  EXPECT_EQ(requests("get"), 0);

  EXPECT_EQ(server.authed(admin, "GET", "/manifests/" + id.to_hex()).body, manifest);
  for (int i : {0, 2}) EXPECT_EQ(server.authed(admin, "GET", "/chunks/" + core::ChunkHash::of(chunks[i]).to_hex()).body, chunks[i]);
  // Three GETs: the manifest and two chunks. The list count is unchanged since start-up.
  EXPECT_EQ(requests("get"), 3);
  EXPECT_EQ(requests("put"), 4);
  EXPECT_EQ(requests("delete"), 0);
  EXPECT_EQ(requests("list"), listed);
}


// A figure of the scrape page: the value after "NAME " at the start of a line; -1 when absent.
double figure(const std::string& page, const std::string& name) {
  const std::string head = "\n" + name + " ";
  const auto at = page.find(head);
  if (at == std::string::npos) return -1;
  // std::stod reads the number after the name and stops at the end of the line.
  return std::stod(page.substr(at + head.size()));
}

// Instances with a cache of the store's objects on their own disk (--cache-dir).
class CachedServer : public ObjectStoreServer {
 protected:
  // Two database connections per instance: these tests run several instances at once beside
  // other suites on one PostgreSQL cluster.
  std::vector<std::string> cached_args(const std::string& size = "256MiB") {
    // cache_size takes a size string such as "256MiB" or "1MiB", which sets the cache capacity the
    // scrape page reports.
    e2e::write_file(dir_.path() / "cache.toml", "[database]\npool = 2\n[object_store]\ncache_size = \"" + size + "\"\n");
    // The config file is rewritten in the same directory on each call, so instances started from
    // this fixture share one cache directory.
    return {"--config", (dir_.path() / "cache.toml").string(), "--cache-dir", (dir_.path() / "cache").string()};
  }
  std::vector<std::string> plain_args() {
    e2e::write_file(dir_.path() / "plain.toml", "[database]\npool = 2\n");
    return {"--config", (dir_.path() / "plain.toml").string()};
  }
  fs::path cache_file(const std::string& bytes) const {
    const std::string hex = core::ChunkHash::of(bytes).to_hex();
    // Cache files are split by the first two hex digits of the hash: a hash beginning ab12 lands
    // at cache/objects/ab/12….
    return dir_.path() / "cache" / "objects" / hex.substr(0, 2) / hex.substr(2);
  }
};

// Pushed through one instance and pulled through it again, a build costs no store GET; pulled
// through another, 32 clients asking at once for a chunk cost one; the cache outlives a restart.
TEST_F(CachedServer, HitsMissesAndWriteThroughAsTheScrapePageCountsThem) {
  auto server = std::make_unique<ServerProcess>(dir_.path(), cached_args());
  // Both instances share the database and the store, but only server has a cache.
  ServerProcess plain(dir_.path(), plain_args());  // another instance, without a cache
  const std::string admin = e2e::create_token(dir_.path(), "boss", true);
  auto page = [&] { return server->authed(admin, "GET", "/metrics").body; };

  const std::vector<std::string> chunks{random_bytes(3000, 11), random_bytes(700'000, 12)};
  for (const auto& c : chunks)
    ASSERT_EQ(server->authed(admin, "PUT", "/chunks/" + core::ChunkHash::of(c).to_hex(), c).status, 200u);
  const std::string manifest = core::to_bytes(core::Manifest{{core::FileEntry{
      "f.bin", {{core::ChunkHash::of(chunks[0]), 3000}, {core::ChunkHash::of(chunks[1]), 700'000}}}}});
  const auto id = core::ChunkHash::of(manifest);
  ASSERT_EQ(server->authed(admin, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win", manifest).status, 200u);
  // Three fills before any read: the two chunks and the manifest, written into the cache as they
  // are uploaded.
  EXPECT_EQ(figure(page(), "zelvo_cache_fills_total"), 3);
  EXPECT_EQ(server->authed(admin, "GET", "/manifests/" + id.to_hex()).body, manifest);
  for (const auto& c : chunks) EXPECT_EQ(server->authed(admin, "GET", "/chunks/" + core::ChunkHash::of(c).to_hex()).body, c);
  std::string p = page();
  EXPECT_EQ(figure(p, "zelvo_object_store_requests_total{op=\"get\"}"), 0);
  EXPECT_EQ(figure(p, "zelvo_cache_hits_total"), 3);
  EXPECT_EQ(figure(p, "zelvo_cache_misses_total"), 0);
  // 3000 + 700'000 chunk bytes plus the manifest are served from the cache, and the cache holds
  // exactly those bytes.
  EXPECT_EQ(figure(p, "zelvo_cache_served_bytes_total"), 703'000 + static_cast<double>(manifest.size()));
  EXPECT_EQ(figure(p, "zelvo_cache_bytes"), 703'000 + static_cast<double>(manifest.size()));
  // 256 MiB in bytes, the default size in cached_args.
  EXPECT_EQ(figure(p, "zelvo_cache_capacity_bytes"), 256.0 * 1024 * 1024);

  // Uploaded through the other instance: one fetch for 32 clients at once.
  const std::string shared = random_bytes(3 << 20, 13);
  const std::string target = "/chunks/" + core::ChunkHash::of(shared).to_hex();
  // Uploaded through the instance without a cache, so the cached instance has not seen this chunk.
  ASSERT_EQ(plain.authed(admin, "PUT", target, shared).status, 200u);
  std::vector<int> right(32, 0);
  std::vector<std::thread> pulls;
  for (int i = 0; i < 32; ++i)
    pulls.emplace_back([&, i] {
      auto got = server->authed(admin, "GET", target);
      right[i] = got.status == 200 && got.body == shared;
    });
  for (auto& t : pulls) t.join();
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(right[i]) << i;
  p = page();
  // 32 concurrent pulls cause one GET to the store and one miss.
  EXPECT_EQ(figure(p, "zelvo_object_store_requests_total{op=\"get\"}"), 1);
  EXPECT_EQ(figure(p, "zelvo_cache_misses_total"), 1);
  EXPECT_TRUE(e2e::read_file(cache_file(shared)) == shared);

  // Restarted: served from the files it left, without asking the store.
  server->kill();
  // The new process reports its counters from zero, so the figures below count only what happened
  // after the restart.
  server = std::make_unique<ServerProcess>(dir_.path(), cached_args());
  EXPECT_EQ(server->authed(admin, "GET", target).body, shared);
  for (const auto& c : chunks) EXPECT_EQ(server->authed(admin, "GET", "/chunks/" + core::ChunkHash::of(c).to_hex()).body, c);
  p = page();
  EXPECT_EQ(figure(p, "zelvo_object_store_requests_total{op=\"get\"}"), 0);
  // Three hits: the shared chunk and the two chunks read again.
  EXPECT_EQ(figure(p, "zelvo_cache_hits_total"), 3);
  // 4 objects survive the restart: the manifest, the two first chunks and the shared chunk.
  EXPECT_EQ(figure(p, "zelvo_cache_objects"), 4);
}

// Killed while 32 fills stream in, the instance leaves no partial file under a final name:
// every cached file holds its object's bytes, the temporary ones go at the next start, and
// every chunk is served right afterwards.
TEST_F(CachedServer, KilledDuringFillsLeavesNoPartialFileVisible) {
  ServerProcess plain(dir_.path(), plain_args());
  const std::string token = e2e::create_token(dir_.path(), "ci");
  constexpr int kChunks = 32;
  std::vector<std::string> chunks;
  for (int i = 0; i < kChunks; ++i) {
    chunks.push_back(random_bytes(2 << 20, 300 + static_cast<unsigned>(i)));
    ASSERT_EQ(plain.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(chunks.back()).to_hex(), chunks.back()).status, 200u);
  }
  // Started after all uploads with an empty cache, so each pull fills it.
  auto server = std::make_unique<ServerProcess>(dir_.path(), cached_args());
  std::atomic<int> answered{0};
  std::vector<std::thread> pulls;
  for (int i = 0; i < kChunks; ++i)
    pulls.emplace_back([&, i] {
      try {
        auto got = server->authed(token, "GET", "/chunks/" + core::ChunkHash::of(chunks[i]).to_hex());
        // A pull answered 200 before the kill must carry the exact bytes. Pulls cut off by the
        // kill are not judged.
        EXPECT_TRUE(got.status != 200 || got.body == chunks[i]) << i;
      } catch (const std::exception&) {
        // Cut off by the kill.
      }
      ++answered;
    });
  while (answered.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server->kill();
  for (auto& t : pulls) t.join();

  int visible = 0;
  for (int i = 0; i < kChunks; ++i) {
    // Any file present under its final name must hold the whole object.
    if (!fs::exists(cache_file(chunks[i]))) continue;
    ++visible;
    EXPECT_TRUE(e2e::read_file(cache_file(chunks[i])) == chunks[i]) << i;
  }
  EXPECT_GE(visible, 1);
  server = std::make_unique<ServerProcess>(dir_.path(), cached_args());
  // The restart clears the temporary fill files under cache/tmp.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "cache" / "tmp"));
  for (int i = 0; i < kChunks; ++i)
    EXPECT_TRUE(server->authed(token, "GET", "/chunks/" + core::ChunkHash::of(chunks[i]).to_hex()).body == chunks[i]) << i;
}

// Through the server: a tiny cache under parallel pulls of more than it holds stays within its
// size, and a damaged cache file is answered 200 with the right bytes.
TEST_F(CachedServer, ATinyCacheHoldsItsSizeAndADamagedFileIsFetchedAgain) {
  const std::string token = e2e::create_token(dir_.path(), "ci");
  ServerProcess plain(dir_.path(), plain_args());
  std::vector<std::string> chunks;
  for (unsigned i = 0; i < 16; ++i) {
    // Sizes run from 150'000 to 300'000 bytes, 3,600,000 bytes in all, well past the 1 MiB cache.
    chunks.push_back(random_bytes(150'000 + i * 10'000, 400 + i));
    ASSERT_EQ(plain.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(chunks.back()).to_hex(), chunks.back()).status, 200u);
  }
  ServerProcess server(dir_.path(), cached_args("1MiB"));
  const std::string admin = e2e::create_token(dir_.path(), "boss", true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> pulls;
  for (unsigned t = 0; t < 8; ++t)
    pulls.emplace_back([&, t] {
      for (unsigned n = 0; n < 24; ++n) {
        // (t*5 + n*3) % 16 spreads the threads over different chunks: thread 1 pulls 5, 8, 11, 14,
        // 1 and so on.
        const auto& c = chunks[(t * 5 + n * 3) % chunks.size()];
        auto got = server.authed(token, "GET", "/chunks/" + core::ChunkHash::of(c).to_hex());
        if (got.status != 200 || got.body != c) ++wrong;
      }
    });
  for (auto& t : pulls) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::string p = server.authed(admin, "GET", "/metrics").body;
  EXPECT_GT(figure(p, "zelvo_cache_evictions_total"), 0);
  // 1 << 20 is the 1MiB passed to cached_args. Both the reported figure and the files on disk must
  // stay within it.
  EXPECT_LE(figure(p, "zelvo_cache_bytes"), 1 << 20);
  std::uint64_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "cache" / "objects"))
    if (e.is_regular_file()) on_disk += e.file_size();
  EXPECT_LE(on_disk, 1u << 20);

  // The last pulled is cached; one byte of its file flipped.
  const std::string& last = chunks.back();
  // Pulled once more so that it is in the cache before it is altered.
  ASSERT_EQ(server.authed(token, "GET", "/chunks/" + core::ChunkHash::of(last).to_hex()).body, last);
  ASSERT_TRUE(fs::exists(cache_file(last)));
  std::string damaged = last;
  // Flips one bit of byte 1234 so the file no longer hashes to its name. Every chunk is at least
  // 150'000 bytes, so that index is in range.
  damaged[1234] = static_cast<char>(damaged[1234] ^ 0x20);
  e2e::write_file(cache_file(last), damaged);
  auto got = server.authed(token, "GET", "/chunks/" + core::ChunkHash::of(last).to_hex());
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.body == last);
  // After the damaged file is answered with the right bytes, the cache file holds the correct
  // object again.
  EXPECT_TRUE(e2e::read_file(cache_file(last)) == last);
}

}  // namespace
