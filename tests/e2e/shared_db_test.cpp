// Several server processes on one store directory and one PostgreSQL database: pushes, moves
// and sweeps racing across them, the database going away under a running server, and moving a
// store's metadata out of SQLite with `migrate --to-postgres`. Always on PostgreSQL: every
// server and command here is given its database explicitly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "admin_session.hpp"
#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "server/content/local_files.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/pg_database.hpp"
#include "server/db/open.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t kDay = 86400;

// A one-file build of one chunk, unique to its seed.
struct Build {
  std::string chunk;
  core::ChunkHash chunk_id;
  std::string manifest;
  core::ChunkHash id;
};

Build make_build(const std::string& seed) {
  Build b;
  b.chunk = "the only chunk of " + seed;
  b.chunk_id = core::ChunkHash::of(b.chunk);
  core::Manifest m;
  m.files.push_back({seed + ".pak", {{b.chunk_id, static_cast<std::uint32_t>(b.chunk.size())}}});
  b.manifest = core::to_bytes(m);
  b.id = core::ChunkHash::of(b.manifest);
  return b;
}

// A request from a worker thread: a failure to connect becomes status 0 with its text, since
// an exception must not escape the thread.
e2e::HttpReply try_request(const e2e::ServerProcess& server, const std::string& token, const std::string& method,
                           const std::string& target, const std::string& body = "",
                           std::map<std::string, std::string> headers = {}) {
  try {
    return server.authed(token, method, target, body, std::move(headers));
  } catch (const std::exception& e) {
    return e2e::HttpReply{0, e.what(), {}};
  }
}

e2e::HttpReply move(const e2e::ServerProcess& server, const std::string& token, const std::string& stream,
                    const core::ChunkHash& build) {
  return try_request(server, token, "PUT", "/streams/" + stream,
                     R"({"game":"g","platform":"win","build_id":")" + build.to_hex() + "\"}",
                     {{"Content-Type", "application/json"}});
}

// `zelvo-server --root ROOT [--database URL] ARGS...`
e2e::RunResult command(const fs::path& root, const std::optional<std::string>& url, std::vector<std::string> args) {
  std::vector<std::string> argv{"--root", root.string()};
  if (url) argv.insert(argv.end(), {"--database", *url});
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run_command(argv);
}

std::string new_token(const fs::path& root, const std::optional<std::string>& url, const std::string& name,
                      bool admin = false) {
  std::vector<std::string> args{"token", "create", name};
  if (admin) args.push_back("--admin");
  auto r = command(root, url, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (!r.out.empty()) r.out.pop_back();  // line feed
  return r.out;
}

// Two servers on one store directory and one database.
class SharedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    token = new_token(root, db.url(), "ana");
    // No daily sweep; admin sweeps keep only what streams and pins hold.
    const std::vector<std::string> args{"--database", db.url(), "--no-gc", "--keep-days", "0", "--keep-history", "0"};
    servers[0].emplace(root, args);
    servers[1].emplace(root, args);
  }

  const e2e::ServerProcess& server(std::size_t i) const { return *servers[i % 2]; }
  Rows rows(const std::string& sql) const { return e2e::pg_rows(db.url(), sql); }

  // Stores the build's chunk and manifest through server i and returns the manifest's reply.
  e2e::HttpReply push(std::size_t i, const Build& b) const {
    auto chunk = try_request(server(i), token, "PUT", "/chunks/" + b.chunk_id.to_hex(), b.chunk);
    if (chunk.status != 200) return chunk;
    return try_request(server(i), token, "PUT", "/manifests/" + b.id.to_hex() + "?game=g&platform=win", b.manifest);
  }

  zelvo::test::TestDatabase db;
  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> servers[2];
};

TEST_F(SharedDb, OneOfManyBuildsRacingForAVersionGetsIt) {
  constexpr std::size_t kBuilds = 32;
  std::vector<Build> builds;
  for (std::size_t i = 0; i < kBuilds; ++i) {
    builds.push_back(make_build("racer " + std::to_string(i)));
    ASSERT_EQ(server(i).authed(token, "PUT", "/chunks/" + builds[i].chunk_id.to_hex(), builds[i].chunk).status, 200u);
  }

  // Every manifest goes out at once, half to each server.
  std::vector<e2e::HttpReply> replies(kBuilds);
  std::latch go(kBuilds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kBuilds; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] = try_request(server(i), token, "PUT",
                               "/manifests/" + builds[i].id.to_hex() + "?game=g&platform=win&version=1.0",
                               builds[i].manifest);
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> winners;
  for (std::size_t i = 0; i < kBuilds; ++i) {
    if (replies[i].status == 200) {
      winners.push_back(builds[i].id.to_hex());
      continue;
    }
    EXPECT_EQ(replies[i].status, 409u) << replies[i].body;
    EXPECT_EQ(replies[i].body, "version \"1.0\" for g/win already names a different build");
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(rows("SELECT encode(id, 'hex'), version FROM builds"), (Rows{{winners[0], "1.0"}}));
}

TEST_F(SharedDb, ConcurrentMovesOfOneStreamKeepItsHistoryInOrder) {
  std::vector<core::ChunkHash> builds;
  for (int i = 0; i < 4; ++i) {
    builds.push_back(core::ChunkHash::of("build " + std::to_string(i)));
    rows("INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) VALUES (x'" +
         builds.back().to_hex() + "', 'g', 'win', 1, 1, 1, 'ana')");
  }

  // One thread per server, each moving the stream round the builds.
  constexpr int kMoves = 25;
  std::vector<unsigned> statuses;
  std::mutex statuses_mu;
  std::map<std::string, int> moves_to;
  std::latch go(2);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 2; ++t) {
    for (int i = 0; i < kMoves; ++i) ++moves_to[builds[(t + static_cast<std::size_t>(i)) % builds.size()].to_hex()];
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kMoves; ++i) {
        const auto r = move(server(t), token, "nightly", builds[(t + static_cast<std::size_t>(i)) % builds.size()]);
        std::lock_guard lock(statuses_mu);
        statuses.push_back(r.status);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(statuses, std::vector<unsigned>(2 * kMoves, 200u));
  Rows recorded;
  for (const auto& [id, n] : moves_to) recorded.push_back({id, std::to_string(n)});
  EXPECT_EQ(rows("SELECT encode(build_id, 'hex'), count(*) FROM stream_history GROUP BY 1 ORDER BY 1"), recorded);
  // The stream is where the last numbered move took it, whichever server reads it.
  const Rows last = rows("SELECT encode(build_id, 'hex') FROM stream_history ORDER BY seq DESC LIMIT 1");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(rows("SELECT encode(build_id, 'hex') FROM streams"), last);
  for (std::size_t i = 0; i < 2; ++i) {
    auto read = server(i).authed(token, "GET", "/streams/nightly?game=g&platform=win");
    EXPECT_NE(read.body.find(R"("build_id":")" + last[0][0] + "\""), std::string::npos) << read.body;
  }
}

TEST_F(SharedDb, SweepsRacingMovesNeverLeaveAStreamOnADeletedBuild) {
  // Old builds whose files are old too: a sweep removes every one no stream holds, files and all.
  constexpr std::size_t kBuilds = 8, kStreams = 4;
  auto store = server::disk::LocalStore::open(root);
  ASSERT_TRUE(store.has_value());
  std::vector<Build> builds;
  for (std::size_t i = 0; i < kBuilds; ++i) {
    builds.push_back(make_build("old " + std::to_string(i)));
    auto pushed = push(i, builds.back());
    ASSERT_EQ(pushed.status, 200u) << pushed.body;
    e2e::age(store->chunk_path(builds.back().chunk_id), 10 * kDay);
    e2e::age(store->manifest_path(builds.back().id), 10 * kDay);
  }
  rows("UPDATE builds SET created_at = created_at - 10 * 86400");
  for (std::size_t s = 0; s < kStreams; ++s)
    ASSERT_EQ(move(server(0), token, "s" + std::to_string(s), builds[s].id).status, 200u);

  const auto admin = e2e::admin_sign_in(server(1), new_token(root, db.url(), "boss", true));
  // Movers on one server take random streams to random builds, live or already swept, for as
  // long as the sweeps go on; now and then to a build they have just pushed, which no stream
  // holds yet.
  std::atomic<bool> sweeping{true};
  constexpr int kMovers = 4;
  std::vector<std::vector<std::string>> refusals(kMovers);
  std::vector<std::vector<Build>> pushed(kMovers);
  std::vector<std::thread> movers;
  for (int m = 0; m < kMovers; ++m)
    movers.emplace_back([&, m] {
      std::mt19937 pick(static_cast<unsigned>(m));
      auto& own = pushed[static_cast<std::size_t>(m)];
      while (sweeping) {
        const Build* to = nullptr;
        if (pick() % 4 == 0) {
          own.push_back(make_build("new " + std::to_string(m) + "." + std::to_string(own.size())));
          if (auto r = push(0, own.back()); r.status != 200) {
            refusals[m].push_back("push: " + std::to_string(r.status) + " " + r.body);
            continue;
          }
          to = &own.back();
        } else {
          const std::size_t i = pick() % (kBuilds + own.size());
          to = i < kBuilds ? &builds[i] : &own[i - kBuilds];
        }
        auto r = move(server(0), token, "s" + std::to_string(pick() % kStreams), to->id);
        const bool swept = r.status == 404 && r.body == "no build " + to->id.to_hex() + " for game \"g\"";
        if (r.status != 200 && !swept) refusals[m].push_back(std::to_string(r.status) + " " + r.body);
      }
    });

  // However the test leaves, the movers stop before what they use goes away.
  struct StopMovers {
    std::atomic<bool>& flag;
    std::vector<std::thread>& threads;
    ~StopMovers() {
      flag = false;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stop{sweeping, movers};

  // Meanwhile the other server's admin page and the `gc` command sweep in turn. After each
  // sweep no stream may be on a build that is gone: a later move could hide it again.
  const std::string dangling =
      "SELECT count(*) FROM streams s LEFT JOIN builds b ON b.id = s.build_id WHERE b.id IS NULL";
  constexpr int kSweeps = 8;
  std::vector<std::string> sweep_failures;
  Rows dangling_after;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    if (sweep % 2 == 0) {
      auto r = command(root, db.url(), {"gc", "--keep-days", "0", "--keep-history", "0"});
      if (r.exit_code != 0) sweep_failures.push_back(r.err);
    } else {
      auto headers = admin.cookie();
      headers["Content-Type"] = "application/x-www-form-urlencoded";
      auto r = server(1).request("POST", "/admin/gc", "confirm=yes&csrf=" + admin.csrf, headers);
      if (r.status != 200 || r.body.find("<h1>gc sweep</h1>") == std::string::npos)
        sweep_failures.push_back(std::to_string(r.status) + " " + r.body);
    }
    dangling_after.push_back(rows(dangling)[0]);
  }
  sweeping = false;
  for (auto& t : movers) t.join();

  EXPECT_EQ(sweep_failures, std::vector<std::string>{});
  for (const auto& r : refusals) EXPECT_EQ(r, std::vector<std::string>{});
  for (auto& own : pushed) builds.insert(builds.end(), own.begin(), own.end());
  EXPECT_EQ(dangling_after, Rows(kSweeps, {"0"}));
  EXPECT_EQ(rows(dangling), (Rows{{"0"}}));
  // Every stream's build can still be pulled, through either server.
  const Rows held = rows("SELECT name, encode(build_id, 'hex') FROM streams ORDER BY name");
  ASSERT_EQ(held.size(), kStreams);
  for (const auto& row : held) {
    const auto b = std::find_if(builds.begin(), builds.end(), [&](const Build& x) { return x.id.to_hex() == row[1]; });
    ASSERT_NE(b, builds.end()) << row[1];
    for (std::size_t i = 0; i < 2; ++i) {
      auto manifest = server(i).authed(token, "GET", "/manifests/" + row[1]);
      EXPECT_EQ(manifest.status, 200u) << row[0] << ": " << manifest.body;
      EXPECT_EQ(manifest.body, b->manifest) << row[0];
      auto chunk = server(i).authed(token, "GET", "/chunks/" + b->chunk_id.to_hex());
      EXPECT_EQ(chunk.status, 200u) << row[0] << ": " << chunk.body;
      EXPECT_EQ(chunk.body, b->chunk) << row[0];
    }
  }
}

// One real sweep at a time across the servers: a sweep lock held elsewhere (here by the test's
// own connection, as a sweeper on another machine would hold it) refuses the command and the
// admin page, dry runs go on, and once it is free the ledger names who swept.
TEST_F(SharedDb, ASweepHeldElsewhereRefusesRealSweepsAndTheLedgerNamesWhoSwept) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const auto admin = e2e::admin_sign_in(server(1), new_token(root, db.url(), "boss", true));
  auto admin_sweep = [&] {
    auto headers = admin.cookie();
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return server(1).request("POST", "/admin/gc", "confirm=yes&csrf=" + admin.csrf, headers);
  };
  {
    auto holder = db::open(db::Location{root, db.url()});
    ASSERT_TRUE(holder.has_value()) << holder.error().message;
    auto held = (*holder)->try_lock_sweep();
    ASSERT_TRUE(held.has_value() && *held);

    auto refused = command(root, db.url(), {"gc"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error: a sweep is already running\n");
    auto page = admin_sweep();
    EXPECT_NE(page.body.find("gc failed: a sweep is already running"), std::string::npos) << page.body;
    auto dry = command(root, db.url(), {"gc", "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(rows("SELECT instance, dry_run FROM gc_runs ORDER BY id"),
              (Rows{{std::string(host) + " (gc command)", "1"}}));
  }  // the holder's session ends: so does its lock

  auto swept = command(root, db.url(), {"gc"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  auto page = admin_sweep();
  EXPECT_NE(page.body.find("<h1>gc sweep</h1>"), std::string::npos) << page.body;
  const std::string by_server = std::string(host) + ":" + std::to_string(server(1).port());
  EXPECT_EQ(rows("SELECT instance, dry_run, finished_at IS NOT NULL, error IS NULL FROM gc_runs ORDER BY id"),
            (Rows{{std::string(host) + " (gc command)", "1", "1", "1"},
                  {std::string(host) + " (gc command)", "0", "1", "1"},
                  {by_server, "0", "1", "1"}}));
  // Every server's dashboard shows the deployment's last sweep and who ran it.
  const auto other = e2e::admin_sign_in(server(0), new_token(root, db.url(), "eve", true));
  auto dashboard = server(0).request("GET", "/admin", "", other.cookie());
  EXPECT_NE(dashboard.body.find(" on " + by_server + ": removed 0 builds"), std::string::npos) << dashboard.body;
}

// The daily sweep on a shared database follows the ledger: a server sweeps at its first check
// only when no sweep finished within a day (by the database's clock), and again once time has
// moved on a day.
TEST_F(SharedDb, TheDailySweepRunsWhenTheLedgerSaysOneIsDue) {
  auto real_runs = [&] { return rows("SELECT count(*) FROM gc_runs WHERE dry_run = 0 AND finished_at IS NOT NULL"); };
  ASSERT_EQ(command(root, db.url(), {"gc"}).exit_code, 0);
  ASSERT_EQ(real_runs(), (Rows{{"1"}}));

  e2e::write_file(dir.path() / "server.toml", "[gc]\ncheck_interval = 1\n");
  e2e::ServerProcess daily(root, {"--database", db.url(), "--config", dir / "server.toml"});
  // A few checks go by: the sweep a moment ago is recent enough.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(real_runs(), (Rows{{"1"}}));

  rows("UPDATE gc_runs SET finished_at = finished_at - 86400");
  for (int i = 0; i < 200 && real_runs() != Rows{{"2"}}; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(real_runs(), (Rows{{"2"}}));
  EXPECT_NE(daily.out().find("gc: removed 0 builds"), std::string::npos) << daily.out();
  // And not again: the sweep just now is recent.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(real_runs(), (Rows{{"2"}}));
}

// A sweeper killed in the middle of its sweep takes the sweep lock with it: the next server
// whose check finds a sweep due finishes the work.
TEST_F(SharedDb, ASweeperKilledMidSweepLeavesTheWorkToTheNextDueCheck) {
  // The test's own transaction holds the metadata lock shared, so the sweep, once it holds the
  // sweep lock, waits at its database phase for as long as the test likes.
  auto blocker = db::open(db::Location{root, db.url()});
  ASSERT_TRUE(blocker.has_value()) << blocker.error().message;
  ASSERT_TRUE((*blocker)->begin().has_value());
  ASSERT_TRUE((*blocker)->lock_meta(db::MetaLock::shared).has_value());

  const pid_t sweeper =
      e2e::start_program({ZELVO_SERVER_BIN, "--root", root.string(), "--database", db.url(), "gc"}, "/dev/null");
  auto unfinished = [&] { return rows("SELECT count(*) FROM gc_runs WHERE finished_at IS NULL"); };
  for (int i = 0; i < 400 && unfinished() != Rows{{"1"}}; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(unfinished(), (Rows{{"1"}}));
  // It holds the lock now: a second sweep is refused.
  auto refused = command(root, db.url(), {"gc"});
  EXPECT_EQ(refused.err, "error: a sweep is already running\n");

  ::kill(sweeper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  (*blocker)->rollback();

  e2e::write_file(dir.path() / "server.toml", "[gc]\ncheck_interval = 1\n");
  e2e::ServerProcess next(root, {"--database", db.url(), "--config", dir / "server.toml"});
  auto finished = [&] {
    return rows("SELECT count(*) FROM gc_runs WHERE dry_run = 0 AND finished_at IS NOT NULL AND error IS NULL");
  };
  for (int i = 0; i < 200 && finished() != Rows{{"1"}}; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished(), (Rows{{"1"}}));
  // The killed sweep's row stays unfinished, as the record of what happened.
  EXPECT_EQ(unfinished(), (Rows{{"1"}}));
}

TEST(SharedDbOutage, RequestsFailWithOneShortTextWhileTheDatabaseIsAwayAndRecover) {
  zelvo::test::PrivateCluster cluster;
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  const std::string token = new_token(root, cluster.url(), "ana");
  e2e::ServerProcess server(root, {"--database", cluster.url(), "--no-gc"});

  // A bounded wait per request: a server stuck on its database fails the test instead of
  // hanging it.
  auto status = [&](const std::string& target, std::string* body = nullptr) {
    const std::string raw = e2e::raw_exchange(
        server.port(),
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nConnection: close\r\n\r\n",
        30000);
    if (body) *body = raw.substr(std::min(raw.size(), raw.find("\r\n\r\n") + 4));
    return e2e::status_of(raw);
  };
  const std::string targets[] = {"/whoami", "/streams", "/builds", "/events"};
  for (const auto& t : targets) ASSERT_EQ(status(t), 200u) << t;

  // Enough rounds that connections of the pool find the session gone and then fail to open
  // a new one: both answer one short text, never "missing or invalid token", and never the
  // database's own, which names its host and port: that goes to the server's stderr.
  cluster.stop();
  const std::string url = cluster.url();
  const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
  const std::string stranger = "zv_" + std::string(64, '0');
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : targets) {
      std::string body;
      EXPECT_EQ(status(t, &body), 500u) << t << ": " << body;
      EXPECT_EQ(body, "metadata database unavailable") << t;
    }
    // No token it could have cached: the guard itself asks the database.
    auto unknown = server.authed(stranger, "GET", "/whoami");
    EXPECT_EQ(unknown.status, 500u);
    EXPECT_EQ(unknown.body, "metadata database unavailable");
  }
  EXPECT_EQ(server.request("GET", "/healthz").status, 200u);
  const std::string err = server.err();
  EXPECT_NE(err.find("metadata database unavailable: "), std::string::npos) << err;
  EXPECT_NE(err.find(port), std::string::npos) << err;

  cluster.start();
  for (const auto& t : targets) {
    unsigned got = 0;
    // Each connection of the server's pool finds its way back on its next use.
    for (int attempt = 0; attempt < 300 && got != 200; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      got = status(t);
    }
    EXPECT_EQ(got, 200u) << t;
  }
}

TEST(SharedDbMigrate, AStoreMovesFromSqliteToPostgresWithItsIdsAndHistory) {
  zelvo::test::TestDatabase target;
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  // The same database, named with a password that must never be shown.
  std::string url = target.url();
  url.insert(url.find("postgres@") + std::string("postgres").size(), ":secret");
  const std::string masked = "postgresql://postgres:***@" + target.url().substr(target.url().find('@') + 1);
  std::string output;  // everything every command and server printed

  // A store used on SQLite: a token, two pushes, a stream moved twice, their events.
  const std::string token = new_token(root, std::nullopt, "ana");
  const Build first = make_build("first"), second = make_build("second");
  const std::string targets[] = {"/whoami", "/streams/nightly?game=g&platform=win",
                                 "/streams/nightly/history?game=g&platform=win", "/builds", "/events"};
  std::vector<std::string> before;
  {
    e2e::ServerProcess sqlite(root, {"--no-gc"});
    for (const auto* b : {&first, &second}) {
      ASSERT_EQ(sqlite.authed(token, "PUT", "/chunks/" + b->chunk_id.to_hex(), b->chunk).status, 200u);
      ASSERT_EQ(sqlite.authed(token, "PUT", "/manifests/" + b->id.to_hex() + "?game=g&platform=win&version=" +
                                                (b == &first ? "1.0" : "1.1"),
                              b->manifest)
                    .status,
                200u);
      ASSERT_EQ(move(sqlite, token, "nightly", b->id).status, 200u);
    }
    for (const auto& t : targets) before.push_back(sqlite.authed(token, "GET", t).body);
    sqlite.signal(SIGTERM);
    ASSERT_EQ(sqlite.wait_exit(30000), std::optional<int>(0));
  }
  const std::string events = e2e::sql_rows(root, "SELECT count(*) FROM events")[0][0];

  auto migrated = command(root, std::nullopt, {"migrate", "--to-postgres", url});
  output += migrated.out + migrated.err;
  EXPECT_EQ(migrated.exit_code, 0) << migrated.err;
  EXPECT_EQ(migrated.out, "copied 1 tokens, 2 builds, 1 streams, 2 stream_history, " + events +
                              " events, 0 admin_sessions to " + masked + "\n");

  {
    e2e::ServerProcess pg(root, {"--database", url, "--no-gc"});
    for (std::size_t i = 0; i < std::size(targets); ++i)
      EXPECT_EQ(pg.authed(token, "GET", targets[i]).body, before[i]) << targets[i];
    auto manifest = pg.authed(token, "GET", "/manifests/" + second.id.to_hex());
    EXPECT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.body, second.manifest);

    // New rows are numbered after the copied ones.
    const std::string bob = new_token(root, url, "bob");
    EXPECT_EQ(pg.authed(bob, "GET", "/whoami").status, 200u);
    ASSERT_EQ(move(pg, token, "nightly", first.id).status, 200u);
    EXPECT_EQ(e2e::pg_rows(target.url(), "SELECT id, name FROM tokens ORDER BY id"), (Rows{{"1", "ana"}, {"2", "bob"}}));
    EXPECT_EQ(e2e::pg_rows(target.url(), "SELECT seq, encode(build_id, 'hex') FROM stream_history ORDER BY seq"),
              (Rows{{"1", first.id.to_hex()}, {"2", second.id.to_hex()}, {"3", first.id.to_hex()}}));
    EXPECT_EQ(e2e::pg_rows(target.url(), "SELECT action FROM events WHERE seq > " + events + " ORDER BY seq"),
              (Rows{{"fetch"}, {"stream"}}));
    const Rows numbered = e2e::pg_rows(target.url(), "SELECT count(*), max(seq) FROM events");
    EXPECT_EQ(numbered[0][0], numbered[0][1]) << "events numbered without gaps or repeats";
    output += pg.out() + pg.err();
  }

  // A database that holds anything is never copied into.
  auto again = command(root, std::nullopt, {"migrate", "--to-postgres", url});
  output += again.out + again.err;
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "error: the target database is not empty: table tokens holds 2 rows\n");
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;
}

}  // namespace
