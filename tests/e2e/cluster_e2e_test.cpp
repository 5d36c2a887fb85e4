// Three servers behind a real load balancer (HAProxy from Debian, run in the foreground by the
// test), sharing one PostgreSQL database and one prefix of the run's object store, each with a
// store directory of its own. What one instance stored every instance serves; moves and flags
// from all of them make one history; one real sweep runs at a time across them; a sweeper
// killed mid-sweep leaves the work to the next due check elsewhere; and a mixed load with
// sweeps and an instance killed under it leaves every stream on a build that pulls whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_session.hpp"
#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server/db/open.hpp"
#include "server_process.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/s3_engine.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;
using zelvo::test::random_bytes;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr std::size_t kInstances = 3;
constexpr const char* kSweepRunning = "gc failed: a sweep is already running";

std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A build: its files' chunks (a body may appear in several places) and its manifest.
struct Build {
  std::map<std::string, std::string> chunks;  // body by hash text
  std::string manifest;
  core::ChunkHash id;
};

Build make_build(const std::vector<std::vector<std::string>>& files) {
  Build b;
  core::Manifest m;
  for (std::size_t f = 0; f < files.size(); ++f) {
    core::FileEntry file{"data" + std::to_string(f) + ".pak", {}};
    for (const auto& body : files[f]) {
      const auto h = core::ChunkHash::of(body);
      file.chunks.push_back({h, static_cast<std::uint32_t>(body.size())});
      b.chunks[h.to_hex()] = body;
    }
    m.files.push_back(std::move(file));
  }
  b.manifest = core::to_bytes(m);
  b.id = core::ChunkHash::of(b.manifest);
  return b;
}

// A request that cannot throw: a connection that fails or closes early is status 0 with its text.
e2e::HttpReply try_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::map<std::string, std::string>& headers = {}) {
  try {
    return e2e::http_request(port, method, target, body, headers);
  } catch (const std::exception& e) {
    return e2e::HttpReply{0, e.what(), {}};
  }
}

// HAProxy on a free port in the foreground: round robin over the servers, none sent requests
// while its /healthz fails, a refused connection tried again on another. The destructor stops
// it by its PID.
class Balancer {
 public:
  explicit Balancer(const std::vector<std::uint16_t>& servers) : port_(e2e::free_port()) {
    std::string cfg =
        "defaults\n"
        "    mode http\n"
        "    timeout connect 5s\n"
        "    timeout http-request 30s\n"
        // Long: a sweep from the admin page answers when it is done.
        "    timeout client 5m\n"
        "    timeout server 5m\n"
        "    option redispatch\n"
        "    retries 2\n"
        "frontend zelvo\n"
        "    bind 127.0.0.1:" + std::to_string(port_) + "\n"
        "    default_backend zelvo\n"
        "backend zelvo\n"
        "    balance roundrobin\n"
        "    option httpchk GET /healthz\n"
        "    http-check expect status 200\n"
        "    default-server check inter 500ms fall 2 rise 1\n";
    for (std::size_t i = 0; i < servers.size(); ++i)
      cfg += "    server i" + std::to_string(i) + " 127.0.0.1:" + std::to_string(servers[i]) + "\n";
    e2e::write_file(dir_.path() / "haproxy.cfg", cfg);
    pid_ = e2e::start_program({kHaproxy, "-f", dir_ / "haproxy.cfg", "-db"}, dir_ / "haproxy.out");
    // Ready once a health check passes through it to a server.
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("haproxy exited: " + e2e::read_file(dir_.path() / "haproxy.out"));
      }
      if (try_request(port_, "GET", "/healthz").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string out = e2e::read_file(dir_.path() / "haproxy.out");
    stop();
    throw std::runtime_error("haproxy did not pass a request: " + out);
  }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;
  ~Balancer() { stop(); }

  std::uint16_t port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  e2e::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// The deployment: one database, one bucket prefix, three servers on fixed free ports (a
// restarted one comes back where the balancer expects it), the balancer, and two tokens.
class Deployment {
 public:
  Deployment() {
    const auto engine = zelvo::test::S3Engine::from_env();
    store_url_ = "s3+http://127.0.0.1:" + std::to_string(engine.port) + "/" + engine.bucket + "/" +
                 zelvo::test::S3Engine::unique_prefix();
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host_ = host;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < kInstances; ++i) {
      fs::create_directories(root(i));
      ports_[i] = e2e::free_port();
      ports.push_back(ports_[i]);
    }
    fs::create_directories(dir_.path() / "command");
    for (std::size_t i = 0; i < kInstances; ++i) start(i);
    token = create_token("ana", false);
    admin_token = create_token("boss", true);
    balancer_.emplace(ports);
  }

  fs::path root(std::size_t i) const { return dir_.path() / ("instance" + std::to_string(i)); }
  const std::string& db_url() const { return db_.url(); }
  const e2e::ServerProcess& server(std::size_t i) const { return *servers_[i]; }
  std::uint16_t port(std::size_t i) const { return ports_[i]; }
  std::uint16_t balancer_port() const { return balancer_->port(); }
  // The name the server at i writes into the sweep ledger.
  std::string instance(std::size_t i) const { return host_ + ":" + std::to_string(ports_[i]); }
  Rows rows(const std::string& sql) const { return e2e::pg_rows(db_.url(), sql); }

  // Starts server i on its port: no daily sweep, and sweeps keep only what streams and pins
  // hold; extra replaces the "--no-gc".
  void start(std::size_t i, std::vector<std::string> extra = {"--no-gc"}) {
    std::vector<std::string> args{"--database", db_.url(), "--object-store", store_url_,
                                  "--keep-days", "0", "--keep-history", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    servers_[i].emplace(root(i), args, std::map<std::string, std::optional<std::string>>{}, ZELVO_SERVER_BIN,
                        ports_[i]);
    usual_[i] = extra == std::vector<std::string>{"--no-gc"};
  }
  // Kills server i with SIGKILL and reaps it.
  void kill(std::size_t i) { servers_[i].reset(); }
  // Stops server i (SIGTERM, then SIGKILL if it lingers) and starts it again.
  void restart(std::size_t i, std::vector<std::string> extra = {"--no-gc"}) {
    if (servers_[i]) {
      servers_[i]->signal(SIGTERM);
      servers_[i]->wait_exit(30000);
      servers_[i].reset();
    }
    start(i, std::move(extra));
  }
  // Brings back every server a test killed or started otherwise.
  void restore() {
    for (std::size_t i = 0; i < kInstances; ++i)
      if (!servers_[i] || !usual_[i]) restart(i);
  }

  // `zelvo-server --root DIR --database URL --object-store URL ARGS...` with a root of its own.
  e2e::RunResult command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"--root", (dir_.path() / "command").string(), "--database", db_.url(),
                                  "--object-store", store_url_};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_command(argv);
  }

  std::string token;
  std::string admin_token;

 private:
  std::string create_token(const std::string& name, bool admin) const {
    std::vector<std::string> args{"token", "create", name};
    if (admin) args.push_back("--admin");
    auto r = command(args);
    if (r.exit_code != 0 || r.out.empty()) throw std::runtime_error("token create: " + r.err);
    r.out.pop_back();  // line feed
    return r.out;
  }

  zelvo::test::TestDatabase db_;
  e2e::TempDir dir_;
  std::string store_url_;
  std::string host_;
  std::array<std::uint16_t, kInstances> ports_{};
  std::array<std::optional<e2e::ServerProcess>, kInstances> servers_;
  std::array<bool, kInstances> usual_{};
  std::optional<Balancer> balancer_;
};

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::on_object_store()) return;
    try {
      deployment_ = std::make_unique<Deployment>();
    } catch (const std::exception& e) {
      start_failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { deployment_.reset(); }

  void SetUp() override {
    if (!e2e::on_object_store()) GTEST_SKIP() << "runs with the object store only";
    ASSERT_TRUE(deployment_) << "the deployment did not start: " << start_failure_;
  }
  void TearDown() override {
    if (deployment_) deployment_->restore();
  }

  Deployment& d() { return *deployment_; }

  // A request through the balancer with the client token. One that meets a connection error
  // (the balancer's own 502, 503 or 504 when an instance went away under it, or a connection
  // closed before the reply) is sent again, as a client would.
  e2e::HttpReply through(const std::string& method, const std::string& target, const std::string& body = "",
                         std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer " + d().token;
    return through_raw(method, target, body, headers);
  }
  e2e::HttpReply through_raw(const std::string& method, const std::string& target, const std::string& body,
                             const std::map<std::string, std::string>& headers) {
    constexpr int kAttempts = 50;
    e2e::HttpReply r;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        ++retried_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      r = try_request(d().balancer_port(), method, target, body, headers);
      if (r.status != 0 && r.status != 502 && r.status != 503 && r.status != 504) return r;
    }
    return r;
  }

  // Stores the build through the balancer as a client pushes: /have, the missing chunks, the
  // manifest. Returns "" or what went wrong.
  std::string push(const Build& b, const std::string& game, const std::string& version = "") {
    std::string asked;
    for (const auto& [hex, body] : b.chunks) asked += raw16(core::ChunkHash::of(body));
    auto have = through("POST", "/have", asked);
    if (have.status != 200) return "have: " + std::to_string(have.status) + " " + have.body;
    std::set<std::string> missing;
    for (std::size_t at = 0; at + 16 <= have.body.size(); at += 16) missing.insert(have.body.substr(at, 16));
    for (const auto& [hex, body] : b.chunks) {
      if (!missing.contains(raw16(core::ChunkHash::of(body)))) continue;
      auto put = through("PUT", "/chunks/" + hex, body);
      if (put.status != 200) return "chunk " + hex + ": " + std::to_string(put.status) + " " + put.body;
    }
    auto put = through("PUT",
                       "/manifests/" + b.id.to_hex() + "?game=" + game + "&platform=win" +
                           (version.empty() ? "" : "&version=" + version),
                       b.manifest);
    if (put.status != 200) return "manifest " + b.id.to_hex() + ": " + std::to_string(put.status) + " " + put.body;
    return "";
  }

  e2e::HttpReply move(const std::string& game, const std::string& stream, const core::ChunkHash& build,
                      std::optional<std::size_t> instance = std::nullopt) {
    const std::string body = R"({"game":")" + game + R"(","platform":"win","build_id":")" + build.to_hex() + "\"}";
    if (!instance) return through("PUT", "/streams/" + stream, body, {{"Content-Type", "application/json"}});
    return try_request(d().port(*instance), "PUT", "/streams/" + stream, body,
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d().token}});
  }

  // A real sweep from the admin page of the server at port (the balancer's or an instance's).
  static e2e::HttpReply admin_sweep(std::uint16_t port, const e2e::AdminSession& session) {
    auto headers = session.cookie();
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return try_request(port, "POST", "/admin/gc", "confirm=yes&csrf=" + session.csrf, headers);
  }

  // Polls the database until the query yields want (for up to 30 s); returns the last rows.
  Rows wait_for_rows(const std::string& sql, const Rows& want) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Rows got = d().rows(sql);
    while (got != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      got = d().rows(sql);
    }
    return got;
  }

  // A transaction of the test's own holding the metadata lock shared: a real sweep, once it
  // holds the sweep lock, waits at its database phase until this connection goes.
  std::unique_ptr<db::Connection> hold_metadata() {
    auto c = db::open(db::Location{d().root(0), d().db_url()});
    EXPECT_TRUE(c.has_value()) << c.error().message;
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->begin().has_value());
    EXPECT_TRUE((*c)->lock_meta(db::MetaLock::shared).has_value());
    return std::move(*c);
  }

  std::string last_run_id() { return d().rows("SELECT coalesce(max(id), 0) FROM gc_runs")[0][0]; }

  std::atomic<int> retried_{0};  // requests sent again through the balancer
  static inline std::unique_ptr<Deployment> deployment_;
  static inline std::string start_failure_;
};

TEST_F(Cluster, PushedThroughTheBalancerEveryInstancePullsTheSameBytes) {
  // Sizes around the edges: one byte, a page, past a megabyte; one body used twice.
  const std::string tiny = random_bytes(1, 1), page = random_bytes(4096, 2), large = random_bytes((3 << 20) + 17, 3),
                    mid = random_bytes(300'000, 4);
  const Build b = make_build({{tiny, large, page}, {mid, page}});
  ASSERT_EQ(b.chunks.size(), 4u);

  std::string asked;
  for (const auto& [hex, body] : b.chunks) asked += raw16(core::ChunkHash::of(body));
  // Nobody holds any of them yet, whichever instance answers.
  auto have = through("POST", "/have", asked);
  ASSERT_EQ(have.status, 200u) << have.body;
  EXPECT_EQ(have.body.size(), asked.size());
  ASSERT_EQ(push(b, "one", "1.0"), "");
  ASSERT_EQ(move("one", "main", b.id).status, 200u);
  // And now every instance holds all of them.
  for (std::size_t i = 0; i < kInstances; ++i) {
    auto again = try_request(d().port(i), "POST", "/have", asked, {{"Authorization", "Bearer " + d().token}});
    EXPECT_EQ(again.status, 200u) << i;
    EXPECT_EQ(again.body.size(), 0u) << i;
  }

  for (std::size_t i = 0; i < kInstances; ++i) {
    const auto& s = d().server(i);
    auto stream = s.authed(d().token, "GET", "/streams/main?game=one&platform=win");
    EXPECT_EQ(stream.status, 200u) << i << ": " << stream.body;
    EXPECT_TRUE(has(stream.body, R"("build_id":")" + b.id.to_hex() + "\"")) << i << ": " << stream.body;
    auto manifest = s.authed(d().token, "GET", "/manifests/" + b.id.to_hex());
    EXPECT_EQ(manifest.status, 200u) << i;
    EXPECT_TRUE(manifest.body == b.manifest) << i;
    for (const auto& [hex, body] : b.chunks) {
      auto chunk = s.authed(d().token, "GET", "/chunks/" + hex);
      EXPECT_EQ(chunk.status, 200u) << i << " " << hex << ": " << (chunk.status == 200 ? "" : chunk.body);
      EXPECT_TRUE(chunk.body == body) << i << " " << hex;
    }
  }
}

TEST_F(Cluster, MovesAndFlagsFromThreeInstancesAtOnceMakeOneHistory) {
  // Three builds per instance, registered directly; moves and flags need no content.
  std::array<std::vector<core::ChunkHash>, kInstances> builds;
  for (std::size_t t = 0; t < kInstances; ++t) {
    for (int k = 0; k < 3; ++k) {
      builds[t].push_back(core::ChunkHash::of("race build " + std::to_string(t) + "." + std::to_string(k)));
      d().rows("INSERT INTO builds (id, game, platform, size, files, chunks, uploaded_by) VALUES (decode('" +
               builds[t].back().to_hex() + "', 'hex'), 'two', 'win', 1, 1, 1, 'ana')");
    }
  }

  // One thread per instance: moves of one stream round its own builds, and between them flag
  // changes on its first build; the last flag each thread sets is what it expects to stay.
  constexpr int kRounds = 20;
  std::array<std::vector<unsigned>, kInstances> move_status, flag_status;
  std::array<std::string, kInstances> last_note;
  std::array<bool, kInstances> last_pinned{};
  std::latch go(kInstances);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kInstances; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        move_status[t].push_back(move("two", "race", builds[t][static_cast<std::size_t>(i) % 3], t).status);
        const bool pinned = i % 2 == 0;
        const std::string note = "from " + std::to_string(t) + " round " + std::to_string(i);
        const std::string body =
            R"({"pinned":)" + std::string(pinned ? "true" : "false") + R"(,"note":")" + note + "\"}";
        auto flag = try_request(d().port(t), "PATCH", "/builds/" + builds[t][0].to_hex(), body,
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + d().token}});
        flag_status[t].push_back(flag.status);
        if (flag.status == 200) {
          last_note[t] = note;
          last_pinned[t] = pinned;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::size_t moved = 0, flagged = 0;
  for (std::size_t t = 0; t < kInstances; ++t) {
    EXPECT_EQ(move_status[t], std::vector<unsigned>(kRounds, 200u)) << "instance " << t;
    EXPECT_EQ(flag_status[t], std::vector<unsigned>(kRounds, 200u)) << "instance " << t;
    for (auto s : move_status[t]) moved += s == 200;
    for (auto s : flag_status[t]) flagged += s == 200;
  }
  const std::string key = "game = 'two' AND name = 'race' AND platform = 'win'";
  EXPECT_EQ(d().rows("SELECT count(*) FROM stream_history WHERE " + key), (Rows{{std::to_string(moved)}}));
  EXPECT_EQ(d().rows("SELECT count(*) FROM events WHERE action = 'stream' AND game = 'two'"),
            (Rows{{std::to_string(moved)}}));
  EXPECT_EQ(d().rows("SELECT count(*) FROM events WHERE action = 'flag' AND game = 'two'"),
            (Rows{{std::to_string(flagged)}}));
  // The stream is where the last recorded move took it, a build that exists, on every instance.
  const Rows last =
      d().rows("SELECT encode(build_id, 'hex') FROM stream_history WHERE " + key + " ORDER BY seq DESC LIMIT 1");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(d().rows("SELECT encode(s.build_id, 'hex') FROM streams s JOIN builds b ON b.id = s.build_id "
                     "WHERE s.game = 'two' AND s.name = 'race' AND s.platform = 'win'"),
            last);
  for (std::size_t i = 0; i < kInstances; ++i) {
    auto read = d().server(i).authed(d().token, "GET", "/streams/race?game=two&platform=win");
    EXPECT_TRUE(has(read.body, R"("build_id":")" + last[0][0] + "\"")) << i << ": " << read.body;
  }
  for (std::size_t t = 0; t < kInstances; ++t)
    EXPECT_EQ(d().rows("SELECT pinned, note FROM builds WHERE id = decode('" + builds[t][0].to_hex() + "', 'hex')"),
              (Rows{{last_pinned[t] ? "1" : "0", last_note[t]}}))
        << t;
}

TEST_F(Cluster, TwoAdminSweepsAtOnceGiveOneReportAndOneRefusal) {
  const auto first = e2e::admin_sign_in(d().server(0), d().admin_token);
  const auto second = e2e::admin_sign_in(d().server(1), d().admin_token);
  const std::string before = last_run_id();

  e2e::HttpReply report, refused;
  std::jthread sweeping;  // declared first: joined after the hold below is let go
  {
    auto hold = hold_metadata();
    ASSERT_TRUE(hold);
    sweeping = std::jthread([&] { report = admin_sweep(d().port(0), first); });
    // The first sweep holds the sweep lock once its ledger row is written.
    ASSERT_EQ(wait_for_rows("SELECT instance FROM gc_runs WHERE id > " + before + " AND finished_at IS NULL",
                            Rows{{d().instance(0)}}),
              Rows{{d().instance(0)}});
    refused = admin_sweep(d().port(1), second);
  }
  sweeping.join();

  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(has(refused.body, kSweepRunning)) << refused.body;
  EXPECT_EQ(report.status, 200u) << report.body;
  EXPECT_TRUE(has(report.body, "<h1>gc sweep</h1>\n<p>removed ")) << report.body;
  EXPECT_FALSE(has(report.body, "gc failed")) << report.body;
  // One real sweep in the ledger, the first instance's, finished without an error.
  EXPECT_EQ(d().rows("SELECT instance, finished_at IS NOT NULL, error IS NULL FROM gc_runs WHERE id > " + before +
                     " AND dry_run = 0"),
            (Rows{{d().instance(0), "1", "1"}}));
}

TEST_F(Cluster, ASweeperKilledMidSweepLeavesTheSweepToTheNextDueCheckElsewhere) {
  const auto admin = e2e::admin_sign_in(d().server(0), d().admin_token);
  const std::string before = last_run_id();

  e2e::HttpReply cut_off;
  std::jthread sweeping;
  {
    auto hold = hold_metadata();
    ASSERT_TRUE(hold);
    sweeping = std::jthread([&] { cut_off = admin_sweep(d().port(0), admin); });
    ASSERT_EQ(wait_for_rows("SELECT instance FROM gc_runs WHERE id > " + before + " AND finished_at IS NULL",
                            Rows{{d().instance(0)}}),
              Rows{{d().instance(0)}});
    d().kill(0);
  }
  sweeping.join();
  EXPECT_EQ(cut_off.status, 0u) << cut_off.body;

  // A day later by the database's clock: every sweep that finished did so a day ago, so one is
  // due. Then the second instance comes back with its check every second.
  d().rows("UPDATE gc_runs SET started_at = started_at - 86400, finished_at = finished_at - 86400 "
           "WHERE finished_at IS NOT NULL");
  e2e::TempDir config;
  e2e::write_file(config.path() / "server.toml", "[gc]\ncheck_interval = 1\n");
  d().restart(1, {"--config", config / "server.toml"});

  const std::string finished_by_second = "SELECT count(*) FROM gc_runs WHERE id > " + before + " AND instance = '" +
                                         d().instance(1) +
                                         "' AND dry_run = 0 AND finished_at IS NOT NULL AND error IS NULL";
  EXPECT_EQ(wait_for_rows(finished_by_second, Rows{{"1"}}), (Rows{{"1"}}));
  // The killed sweep's row stays unfinished, the record of what happened.
  EXPECT_EQ(d().rows("SELECT instance, finished_at FROM gc_runs WHERE id > " + before + " ORDER BY id LIMIT 1"),
            (Rows{{d().instance(0), "NULL"}}));
  EXPECT_TRUE(has(d().server(1).out(), "gc: removed ")) << d().server(1).out() << d().server(1).err();
}

// Pushes, pulls, /have, moves and sweeps (admin and command) through the balancer for two
// minutes while one instance is killed and started again; then every stream's build must pull
// whole. With the engines' start the suite takes about three minutes on the sanitizer build of
// a two-core machine.
TEST_F(Cluster, MixedLoadWithSweepsAndAKilledInstanceLeavesEveryStreamPullable) {
  constexpr auto kLoad = std::chrono::seconds(120);
  constexpr std::size_t kStreams = 4, kOld = 6;
  const std::string game = "mix";

  // Old builds, from ten days ago: the streams hold the first four; the rest are garbage.
  std::vector<core::ChunkHash> catalogue;  // every build pushed, by id
  std::vector<std::string> old_chunks;
  for (std::size_t i = 0; i < kOld; ++i) {
    const Build old = make_build({{random_bytes(65536, 100 + 2 * i), random_bytes(65536, 101 + 2 * i)}});
    for (const auto& [hex, body] : old.chunks) old_chunks.push_back(body);
    ASSERT_EQ(push(old, game), "");
    catalogue.push_back(old.id);
  }
  for (std::size_t s = 0; s < kStreams; ++s)
    ASSERT_EQ(move(game, "s" + std::to_string(s), catalogue[s]).status, 200u);
  d().rows("UPDATE builds SET created_at = created_at - 864000 WHERE game = 'mix'; "
           "UPDATE chunks SET touched_at = touched_at - 864000; "
           "UPDATE manifest_objects SET touched_at = touched_at - 864000");
  const auto admin = e2e::admin_sign_in(d().balancer_port(), d().admin_token);

  std::mutex mu;  // guards catalogue and failures
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  auto pick_build = [&](std::mt19937& rng) {
    std::lock_guard lock(mu);
    return catalogue[rng() % catalogue.size()];
  };
  // A move either lands or finds its build already swept (nothing kept an unheld build).
  auto move_or_swept = [&](const std::string& stream, const core::ChunkHash& id) {
    auto r = move(game, stream, id);
    if (r.status == 200) return true;
    if (!(r.status == 404 && r.body == "no build " + id.to_hex() + " for game \"mix\""))
      fail("move " + stream + ": " + std::to_string(r.status) + " " + r.body);
    return false;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> pushes{0}, moves{0}, pulls{0}, sweeps{0};
  std::atomic<std::uint64_t> removed_builds{0};
  std::vector<std::thread> workers;
  // Pushers: two fresh chunks and one of the old ones, then a stream moved to the build.
  for (unsigned p = 0; p < 2; ++p) {
    workers.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (std::uint64_t n = 0; !stop; ++n) {
        const std::uint64_t seed = 1'000'000 * (p + 1) + n;
        const Build b = make_build(
            {{random_bytes(262144, seed), old_chunks[rng() % old_chunks.size()]}, {random_bytes(16384, ~seed)}});
        if (auto failed = push(b, game); !failed.empty()) {
          fail("push: " + failed);
          continue;
        }
        ++pushes;
        {
          std::lock_guard lock(mu);
          catalogue.push_back(b.id);
        }
        if (move_or_swept("s" + std::to_string(rng() % kStreams), b.id)) ++moves;
      }
    });
  }
  // A mover: any stream to any build it knows, old or new, live or swept.
  workers.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop) {
      if (move_or_swept("s" + std::to_string(rng() % kStreams), pick_build(rng))) ++moves;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // A puller: a stream's build, manifest and chunks, each verified. Content missing is a
  // failure unless the stream has moved off the build meanwhile (a sweep may then take it).
  workers.emplace_back([&] {
    std::mt19937 rng(8);
    while (!stop) {
      const std::string stream = "s" + std::to_string(rng() % kStreams);
      const std::string held_sql =
          "SELECT encode(build_id, 'hex') FROM streams WHERE game = 'mix' AND name = '" + stream + "'";
      auto read = through("GET", "/streams/" + stream + "?game=mix&platform=win");
      std::smatch m;
      static const std::regex kBuild(R"re("build_id":"([0-9a-f]{32})")re");
      if (read.status != 200 || !std::regex_search(read.body, m, kBuild)) {
        fail("stream " + stream + ": " + std::to_string(read.status) + " " + read.body);
        continue;
      }
      const std::string id = m[1];
      auto still_held = [&] { return d().rows(held_sql) == Rows{{id}}; };
      auto manifest = through("GET", "/manifests/" + id);
      if (manifest.status != 200) {
        if (manifest.status != 404 || still_held())
          fail("manifest " + id + ": " + std::to_string(manifest.status) + " " + manifest.body);
        continue;
      }
      if (core::ChunkHash::of(manifest.body).to_hex() != id) fail("manifest " + id + ": wrong bytes");
      auto decoded = core::from_bytes(manifest.body);
      if (!decoded) {
        fail("manifest " + id + ": " + decoded.error().message);
        continue;
      }
      bool whole = true;
      for (const auto& file : decoded->files) {
        for (const auto& ref : file.chunks) {
          auto chunk = through("GET", "/chunks/" + ref.hash.to_hex());
          const bool verified = chunk.status == 200 && core::ChunkHash::of(chunk.body) == ref.hash;
          if (verified && chunk.body.size() == ref.len) continue;
          whole = false;
          if (chunk.status != 404 || still_held())
            fail("chunk " + ref.hash.to_hex() + " of " + id + ": " + std::to_string(chunk.status) + " " +
                 (chunk.status == 200 ? "wrong bytes" : chunk.body));
        }
      }
      if (whole) ++pulls;
    }
  });
  // A sweeper: the admin page through the balancer and the `gc` command in turn. Another real
  // sweep may still hold the lock (one cut off by the kill until its session ends).
  workers.emplace_back([&] {
    static const std::regex kRemoved(R"(removed (\d+) builds)");
    for (int n = 0; !stop; ++n) {
      std::string said;
      bool refused = false;
      if (n % 2 == 0) {
        auto headers = admin.cookie();
        headers["Content-Type"] = "application/x-www-form-urlencoded";
        auto r = through_raw("POST", "/admin/gc", "confirm=yes&csrf=" + admin.csrf, headers);
        refused = r.status == 400 && has(r.body, kSweepRunning);
        if (r.status == 200 && has(r.body, "<h1>gc sweep</h1>")) said = r.body;
        else if (!refused) fail("admin sweep: " + std::to_string(r.status) + " " + r.body);
      } else {
        auto r = d().command({"gc", "--keep-days", "0", "--keep-history", "0"});
        refused = r.exit_code == 1 && r.err == "error: a sweep is already running\n";
        if (r.exit_code == 0) said = r.out;
        else if (!refused) fail("gc command: " + std::to_string(r.exit_code) + " " + r.err);
      }
      std::smatch m;
      if (std::regex_search(said, m, kRemoved)) {
        ++sweeps;
        removed_builds += std::stoull(m[1]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  // However the test leaves, the workers stop before what they use goes away.
  struct StopWorkers {
    std::atomic<bool>& flag;
    std::vector<std::thread>& threads;
    ~StopWorkers() {
      flag = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } stopper{stop, workers};

  // A third of the way in, the third instance is killed, and started again two seconds later.
  const auto began = Clock::now();
  std::this_thread::sleep_until(began + kLoad / 3);
  d().kill(2);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  d().start(2);
  std::this_thread::sleep_until(began + kLoad);
  stop = true;
  for (auto& t : workers) t.join();

  std::printf("load: %d pushes, %d moves, %d whole pulls, %d sweeps, %d requests sent again\n", pushes.load(),
              moves.load(), pulls.load(), sweeps.load(), retried_.load());
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(pushes.load(), 0);
  EXPECT_GT(moves.load(), 0);
  EXPECT_GT(pulls.load(), 0);
  EXPECT_GT(sweeps.load(), 0);

  // One more sweep once the load has stopped; it leaves exactly the builds the streams hold.
  auto last = d().command({"gc", "--keep-days", "0", "--keep-history", "0"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  std::smatch m;
  if (std::regex_search(last.out, m, std::regex(R"(removed (\d+) builds)"))) removed_builds += std::stoull(m[1]);
  EXPECT_GT(removed_builds.load(), 0u);
  EXPECT_EQ(d().rows("SELECT count(*) FROM streams s LEFT JOIN builds b ON b.id = s.build_id WHERE b.id IS NULL"),
            (Rows{{"0"}}));
  const Rows held =
      d().rows("SELECT DISTINCT encode(build_id, 'hex') FROM streams WHERE game = 'mix' ORDER BY 1");
  EXPECT_EQ(d().rows("SELECT encode(id, 'hex') FROM builds WHERE game = 'mix' ORDER BY 1"), held);
  EXPECT_EQ(d().rows("SELECT count(*) FROM streams WHERE game = 'mix'"), (Rows{{std::to_string(kStreams)}}));

  // Every one of them downloads through the balancer and verifies.
  for (const auto& row : held) {
    const std::string& id = row[0];
    auto manifest = through("GET", "/manifests/" + id);
    ASSERT_EQ(manifest.status, 200u) << id << ": " << manifest.body;
    EXPECT_EQ(core::ChunkHash::of(manifest.body).to_hex(), id);
    auto decoded = core::from_bytes(manifest.body);
    ASSERT_TRUE(decoded.has_value()) << id;
    for (const auto& file : decoded->files) {
      for (const auto& ref : file.chunks) {
        auto chunk = through("GET", "/chunks/" + ref.hash.to_hex());
        EXPECT_EQ(chunk.status, 200u) << id << " chunk " << ref.hash.to_hex() << ": "
                                      << (chunk.status == 200 ? "" : chunk.body);
        EXPECT_TRUE(core::ChunkHash::of(chunk.body) == ref.hash) << id << " chunk " << ref.hash.to_hex();
        EXPECT_EQ(chunk.body.size(), ref.len);
      }
    }
  }
}

}  // namespace
