// Load: 256 keep-alive connections mixing every client request while `gc` and `token
// create`/`revoke` run in other processes on the same store. Nothing that should succeed may
// fail (no "database is locked" anywhere), and the server's memory must level off.
//
// Eight client threads own 32 connections each and work in rounds: send one request on every
// connection, then read every reply, so up to 256 requests are in flight at once without 256
// threads. Bounded by time and by request count.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kConnsPerThread = 32;  // 256 connections in all
constexpr auto kWarmUp = std::chrono::seconds(6);
constexpr auto kRunFor = std::chrono::seconds(25);
constexpr long kMaxRequests = 400'000;
constexpr int kMaxCommandRuns = 300;
constexpr int kSocketTimeoutSecs = 30;
constexpr int kStableBuilds = 4;
constexpr int kChunksPerBuild = 16;

// Bytes of a chunk, derived from its seed so clients keep only (seed, size), not the bytes.
std::string chunk_bytes(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

// Returns the number on the FIELD line of /proc/PID/status (kB for sizes), or -1.
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}
long vm_rss_kb(pid_t pid) { return proc_status(pid, "VmRSS"); }

struct Reply {
  unsigned status = 0;
  std::string body;
  bool close = false;   // the server said it will close the connection
  std::string error;    // transport failure, empty when a reply arrived
  bool timed_out = false;
};

// A blocking keep-alive client connection with send and receive timeouts.
class Conn {
 public:
  explicit Conn(std::uint16_t port) : port_(port) { open(); }
  ~Conn() { shut(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Returns "" when the whole request was written, otherwise what went wrong.
  std::string send(const std::string& bytes) {
    if (fd_ < 0) open();
    if (fd_ < 0) return "connect failed";
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        shut();
        return std::string("send: ") + (n == 0 ? "closed" : std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    return "";
  }

  // Reads one reply with a Content-Length body.
  Reply receive() {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(r)) return r;
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return fail(r, "bad status line: " + head.substr(0, 40));
    if (!digits(head.substr(9, 3), r.status)) return fail(r, "bad status line: " + head.substr(0, 40));
    std::optional<std::size_t> length;
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto first = line.find_first_not_of(' ', colon + 1);
      const std::string value = first == std::string::npos ? "" : line.substr(first);
      if (name == "content-length") {
        std::size_t n = 0;
        if (!digits(value, n)) return fail(r, "bad Content-Length: " + value);
        length = n;
      }
      if (name == "connection" && (value == "close" || value == "Close")) r.close = true;
    }
    if (!length) return fail(r, "reply without Content-Length");
    while (buf_.size() < *length)
      if (!fill(r)) return r;
    r.body = buf_.substr(0, *length);
    buf_.erase(0, *length);
    if (r.close) shut();
    return r;
  }

  int fd() const { return fd_; }

 private:
  template <class N>
  static bool digits(std::string_view s, N& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  }
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{kSocketTimeoutSecs, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) shut();
    buf_.clear();
  }
  void shut() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool fill(Reply& r) {
    if (fd_ < 0) {
      fail(r, "not connected");
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    r.timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    fail(r, n == 0 ? "connection closed by the server" : std::string("recv: ") + std::strerror(errno));
    return false;
  }
  Reply& fail(Reply& r, std::string why) {
    r.error = std::move(why);
    shut();
    return r;
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

std::string request_bytes(const std::string& token, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& content_type = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

struct StoredChunk {
  core::ChunkHash hash;
  std::uint64_t seed;
  std::size_t size;
};

struct StableBuild {
  core::ChunkHash id;
  std::string manifest;
  std::string stream;
};

// Failures seen by any thread: all counted, the first few kept with their details.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    ++count_;
    if (kept_.size() < 20) kept_.push_back(std::move(what));
  }
  long count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& k : kept_) out += "  " + k + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  long count_ = 0;
  std::vector<std::string> kept_;
};

// What a reply must look like to count as a success.
struct Expect {
  std::string label;
  unsigned status = 200;
  std::optional<std::string> body;          // exact body, when known
  std::string body_prefix;                  // else a prefix of it
  std::optional<std::string> also_allowed;  // a body prefix of a 404 a racing sweep may cause
};

Expect exact(std::string label, std::string body) {
  Expect e;
  e.label = std::move(label);
  e.body = std::move(body);
  return e;
}
Expect prefixed(std::string label, std::string prefix) {
  Expect e;
  e.label = std::move(label);
  e.body_prefix = std::move(prefix);
  return e;
}

class Load : public ::testing::Test {
 protected:
  // Starts the given server binary on a fresh store and pushes the stable builds.
  void start(const std::string& binary) {
    root = dir.path() / "store";
    token = e2e::create_token(root, "load");
    // In a sanitizer build, freed blocks wait in a quarantine of up to 256 MiB and every new
    // allocation stack is kept forever: both would grow VmRSS and hide the server's own use.
    std::string asan = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=0";
    if (const char* prev = std::getenv("ASAN_OPTIONS"); prev && *prev) asan = std::string(prev) + ":" + asan;
    // Every client of the load comes from one address, which would otherwise hold only its share.
    e2e::write_file(dir.path() / "server.toml", "max_connections_per_peer = 4096\n");
    server.emplace(root, std::vector<std::string>{"--no-gc", "--config", dir / "server.toml"},
                   std::map<std::string, std::optional<std::string>>{{"ASAN_OPTIONS", asan}}, binary);
    seed_stable_builds();
  }

  // Pushes the builds every client reads, each kept by a stream of its own for the whole run.
  void seed_stable_builds() {
    for (int b = 0; b < kStableBuilds; ++b) {
      core::FileEntry file{"stable" + std::to_string(b) + ".pak", {}};
      for (int i = 0; i < kChunksPerBuild; ++i) {
        const std::uint64_t seed = 1'000'000 + static_cast<std::uint64_t>(b * kChunksPerBuild + i);
        const std::size_t size = 1 + (seed * 7919) % 16384;
        const std::string bytes = chunk_bytes(seed, size);
        const auto h = core::ChunkHash::of(bytes);
        auto put = server->authed(token, "PUT", "/chunks/" + h.to_hex(), bytes);
        ASSERT_EQ(put.status, 200u) << put.body;
        stable_chunks.push_back({h, seed, size});
        file.chunks.push_back({h, static_cast<std::uint32_t>(size)});
      }
      StableBuild sb{{}, core::to_bytes(core::Manifest{{file}}), "stable" + std::to_string(b)};
      sb.id = core::ChunkHash::of(sb.manifest);
      auto push = server->authed(token, "PUT", "/manifests/" + sb.id.to_hex() + "?game=load&platform=win", sb.manifest);
      ASSERT_EQ(push.status, 200u) << push.body;
      auto move = server->authed(token, "PUT", "/streams/" + sb.stream,
                                 R"({"game":"load","platform":"win","build_id":")" + sb.id.to_hex() + "\"}",
                                 {{"Content-Type", "application/json"}});
      ASSERT_EQ(move.status, 200u) << move.body;
      stable.push_back(std::move(sb));
    }
  }

  // One client thread: its connections, its own chunks, rounds until told to stop.
  void client(int t) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull + 1);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kConnsPerThread; ++i) conns.push_back(std::make_unique<Conn>(server->port()));
    for (int i = 0; i < kConnsPerThread; ++i)
      if (conns[static_cast<std::size_t>(i)]->fd() < 0) failures.add("connect failed");
    std::vector<std::vector<StoredChunk>> own(kConnsPerThread);  // chunks each connection uploaded
    std::vector<std::optional<core::ChunkHash>> to_move(kConnsPerThread);
    std::vector<Expect> expect(kConnsPerThread);
    std::vector<bool> sent(kConnsPerThread);
    std::uint64_t next_seed = static_cast<std::uint64_t>(t) << 40;

    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    while (!stop.load()) {
      for (std::size_t c = 0; c < conns.size(); ++c) {
        auto& mine = own[c];
        std::string req;
        Expect& e = expect[c];
        e = Expect{};
        const unsigned roll = static_cast<unsigned>(rng() % 100);
        if (to_move[c]) {
          // The build this connection pushed last round; a sweep may have removed it already.
          const std::string id = to_move[c]->to_hex();
          req = request_bytes(token, "PUT", "/streams/churn" + std::to_string(t),
                              R"({"game":"load","platform":"win","build_id":")" + id + "\"}", "application/json");
          e = exact("move stream to " + id, "");
          e.also_allowed = "no build " + id + " for game \"load\"";
          to_move[c].reset();
        } else if (roll < 15) {
          std::string body, missing;
          for (int i = 0; i < 8; ++i) {
            const unsigned which = static_cast<unsigned>(rng() % 3);
            if (which == 0) {
              body += raw16(stable_chunks[pick(stable_chunks.size())].hash);
            } else if (which == 1 && !mine.empty()) {
              body += raw16(mine[pick(mine.size())].hash);
            } else {
              const auto unknown = core::ChunkHash::of("never uploaded " + std::to_string(rng()));
              body += raw16(unknown);
              missing += raw16(unknown);
            }
          }
          req = request_bytes(token, "POST", "/have", body);
          e = exact("have", missing);
        } else if (roll < 30) {
          const std::uint64_t seed = next_seed++;
          const std::size_t size = 1 + static_cast<std::size_t>(rng() % 8192);
          const std::string bytes = chunk_bytes(seed, size);
          const auto h = core::ChunkHash::of(bytes);
          req = request_bytes(token, "PUT", "/chunks/" + h.to_hex(), bytes);
          e = exact("put chunk " + h.to_hex(), "");
          if (mine.size() >= 16) mine.erase(mine.begin());
          mine.push_back({h, seed, size});
        } else if (roll < 55) {
          const bool fresh = !mine.empty() && rng() % 2;
          const StoredChunk& sc = fresh ? mine[pick(mine.size())] : stable_chunks[pick(stable_chunks.size())];
          req = request_bytes(token, "GET", "/chunks/" + sc.hash.to_hex());
          e = exact("get chunk " + sc.hash.to_hex(), chunk_bytes(sc.seed, sc.size));
        } else if (roll < 65) {
          const StableBuild& sb = stable[pick(stable.size())];
          req = request_bytes(token, "GET", "/manifests/" + sb.id.to_hex());
          e = exact("get manifest " + sb.id.to_hex(), sb.manifest);
        } else if (roll < 70 && !mine.empty()) {
          core::FileEntry f{"churn.pak", {}};
          for (const auto& sc : mine) f.chunks.push_back({sc.hash, static_cast<std::uint32_t>(sc.size)});
          const std::string manifest = core::to_bytes(core::Manifest{{f}});
          const auto id = core::ChunkHash::of(manifest);
          req = request_bytes(token, "PUT", "/manifests/" + id.to_hex() + "?game=load&platform=win", manifest);
          e = exact("push manifest " + id.to_hex(), "");
          to_move[c] = id;
        } else if (roll < 82) {
          const StableBuild& sb = stable[pick(stable.size())];
          if (rng() % 2) {
            req = request_bytes(token, "GET", "/streams/" + sb.stream + "?game=load&platform=win");
            e = prefixed("get stream " + sb.stream,
                 R"({"game":"load","name":")" + sb.stream + R"(","platform":"win","build_id":")" + sb.id.to_hex() + "\"");
          } else {
            req = request_bytes(token, "GET", "/streams/" + sb.stream + "/history?game=load&platform=win");
            e = prefixed("stream history " + sb.stream,
                 R"([{"game":"load","name":")" + sb.stream + R"(","platform":"win","build_id":")" + sb.id.to_hex() + "\"");
          }
        } else {
          static const std::vector<std::pair<std::string, std::string>> listings = {
              {"/builds?game=load&limit=20", "[{"}, {"/games", "[\"load\"]"}, {"/events?limit=20", "[{"}, {"/streams", "[{"},
              {"/whoami", "{"}};
          const auto& [target, prefix] = listings[pick(listings.size())];
          req = request_bytes(token, "GET", target);
          e = prefixed("list " + target, prefix);
        }
        const std::string err = conns[c]->send(req);
        sent[c] = err.empty();
        if (!err.empty()) failures.add(e.label + ": " + err);
      }
      for (std::size_t c = 0; c < conns.size(); ++c) {
        if (!sent[c]) continue;
        // One timeout means a stuck server: waiting out every other connection too would only
        // stretch the run.
        if (stalled.load()) {
          failures.add(expect[c].label + ": not read, the server stopped answering");
          continue;
        }
        const Reply r = conns[c]->receive();
        if (r.timed_out) {
          stalled.store(true);
          stop.store(true);
        }
        requests.fetch_add(1);
        check(expect[c], r);
        if (r.close) failures.add(expect[c].label + ": the server closed a keep-alive connection");
      }
      if (requests.load() >= kMaxRequests) stop.store(true);
    }
    // Kept open until the end-of-run memory reading: the server's connections are part of it.
    std::lock_guard lock(conns_mu);
    for (auto& c : conns) held.push_back(std::move(c));
  }

  void check(const Expect& e, const Reply& r) {
    if (!r.error.empty()) return failures.add(e.label + ": " + r.error);
    if (r.status == 404 && e.also_allowed && r.body.rfind(*e.also_allowed, 0) == 0) return;
    const bool body_ok = e.body ? r.body == *e.body : r.body.rfind(e.body_prefix, 0) == 0;
    if (r.status != e.status || !body_ok)
      failures.add(e.label + ": " + std::to_string(r.status) + " " + r.body.substr(0, 200));
  }

  // `gc` over and over; builds no stream keeps are fair game at age zero.
  void sweeper() {
    for (int i = 0; i < kMaxCommandRuns && !stop.load(); ++i) {
      const auto t0 = Clock::now();
      auto r = e2e::run_command({"--root", root.string(), "gc", "--keep-days", "0"});
      gc_slowest = std::max(gc_slowest, Clock::now() - t0);
      gc_runs.fetch_add(1);
      if (r.exit_code != 0 || !r.err.empty() || r.out.rfind("removed ", 0) != 0)
        failures.add("gc: exit " + std::to_string(r.exit_code) + ", out " + r.out + ", err " + r.err);
    }
  }

  // A person's token issued and revoked over and over, checked against the busy server.
  void token_churn() {
    // Times each step, so a slow round shows whether the command or the server was waiting.
    auto timed = [this](int step, auto&& fn) {
      const auto t0 = Clock::now();
      auto r = fn();
      token_slowest[step] = std::max(token_slowest[step], Clock::now() - t0);
      return r;
    };
    const std::vector<std::string> create{"--root", root.string(), "token", "create", "churn"};
    const std::vector<std::string> revoke{"--root", root.string(), "token", "revoke", "churn"};
    for (int i = 0; i < kMaxCommandRuns && !stop.load(); ++i) {
      auto created = timed(0, [&] { return e2e::run_command(create); });
      if (created.exit_code != 0 || created.out.size() < 2) {
        failures.add("token create: exit " + std::to_string(created.exit_code) + ", err " + created.err);
        continue;
      }
      const std::string fresh = created.out.substr(0, created.out.find('\n'));
      auto who = timed(1, [&] { return server->authed(fresh, "GET", "/whoami"); });
      if (who.status != 200) failures.add("whoami with a new token: " + std::to_string(who.status) + " " + who.body);
      auto revoked = timed(2, [&] { return e2e::run_command(revoke); });
      if (revoked.exit_code != 0 || revoked.out != "revoked all of churn's tokens\n")
        failures.add("token revoke: exit " + std::to_string(revoked.exit_code) + ", out " + revoked.out + ", err " +
                     revoked.err);
      auto after = timed(3, [&] { return server->authed(fresh, "GET", "/whoami"); });
      if (after.status != 401) failures.add("whoami with a revoked token: " + std::to_string(after.status));
      token_runs.fetch_add(1);
    }
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
  std::vector<StoredChunk> stable_chunks;
  std::vector<StableBuild> stable;

  std::atomic<bool> stop{false};
  std::atomic<bool> stalled{false};
  std::atomic<long> requests{0};
  std::atomic<int> gc_runs{0};
  std::atomic<int> token_runs{0};
  // Each written by its own thread only: the slowest gc run, the slowest of each token step.
  Clock::duration gc_slowest{};
  std::array<Clock::duration, 4> token_slowest{};
  Failures failures;
  std::mutex conns_mu;
  std::vector<std::unique_ptr<Conn>> held;

  // The load itself, then its checks; judge_rss: hold VmRSS to its bound.
  void run(bool judge_rss);
};

void Load::run(bool judge_rss) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t] { client(t); });
  threads.emplace_back([this] { sweeper(); });
  threads.emplace_back([this] { token_churn(); });

  long warm_rss = -1;
  int ticks = 0;
  std::string series;
  while (!stop.load() && Clock::now() - start < kRunFor) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (warm_rss < 0 && Clock::now() - start >= kWarmUp) warm_rss = vm_rss_kb(server->pid());
    if (++ticks % 10 == 0)
      series += " " + std::to_string(vm_rss_kb(server->pid()) / 1024) + "/" +
                std::to_string(proc_status(server->pid(), "RssAnon") / 1024) + "/" +
                std::to_string(proc_status(server->pid(), "Threads"));
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  const long end_rss = vm_rss_kb(server->pid());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%ld requests in %.1f s on %d connections, %d gc runs, %d token rounds; VmRSS %ld kB after "
              "warm-up, %ld kB at the end\n",
              requests.load(), secs, kThreads * kConnsPerThread, gc_runs.load(), token_runs.load(), warm_rss, end_rss);
  held.clear();
  std::printf("VmRSS MiB / anonymous MiB / threads, each second:%s\n", series.c_str());
  auto secs_of = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("slowest: gc %.2f s; token create %.2f s, whoami %.2f s, token revoke %.2f s, whoami revoked %.2f s\n",
              secs_of(gc_slowest), secs_of(token_slowest[0]), secs_of(token_slowest[1]), secs_of(token_slowest[2]),
              secs_of(token_slowest[3]));

  EXPECT_EQ(failures.count(), 0) << failures.summary();
  EXPECT_GT(requests.load(), 2'000);
  EXPECT_GE(gc_runs.load(), 3);
  EXPECT_GE(token_runs.load(), 2);
  ASSERT_GT(warm_rss, 0) << "the run ended before warm-up";
  if (judge_rss) {
    EXPECT_LE(end_rss, warm_rss + warm_rss / 10) << "VmRSS grew more than 10% after warm-up";
  } else {
    std::printf("VmRSS bound not checked in a sanitizer build (%+.1f%%)\n",
                100.0 * static_cast<double>(end_rss - warm_rss) / static_cast<double>(warm_rss));
  }
  EXPECT_EQ(server->err().find("locked"), std::string::npos) << server->err();

  // The stable builds are whole after all the sweeps.
  for (const auto& sc : stable_chunks) {
    auto r = server->authed(token, "GET", "/chunks/" + sc.hash.to_hex());
    EXPECT_EQ(r.status, 200u) << sc.hash.to_hex();
    EXPECT_TRUE(r.body == chunk_bytes(sc.seed, sc.size)) << sc.hash.to_hex();
  }
}

// Under AddressSanitizer VmRSS is printed but not judged: its size-class allocator keeps the
// memory of every size the run has used, and the listing replies grow through the run as
// builds and events pile up, so VmRSS climbs where a build without the sanitizer stays within
// the bound. The release build below is where the bound is judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Load, ManyClientsWhileSweepsAndTokenChurnRun) {
  start(ZELVO_SERVER_BIN);
  ASSERT_FALSE(HasFatalFailure());
  run(!kSanitized);
}

// The same load on the release build (`make test` builds it; ZELVO_RELEASE_SERVER names it).
TEST_F(Load, ReleaseBuildKeepsItsMemoryUnderTheSameLoad) {
  const std::string release = ZELVO_RELEASE_SERVER_BIN;
  if (release.empty() || ::access(release.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no release build of zelvo-server at \"" << release
                 << "\" (configure with -DZELVO_RELEASE_SERVER=PATH; `make test` does)";
  start(release);
  ASSERT_FALSE(HasFatalFailure());
  run(true);
}

}  // namespace
