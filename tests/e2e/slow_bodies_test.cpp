// Clients that hold the server with bodies sent slowly or with many connections from one
// address, bodies that grow in parts under a small budget, and what the check of large
// manifests may hold in memory. Each limit is set small in the configuration so that a few
// sockets show it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::connect_from;
using e2e::read_for;
using e2e::send_all;
using e2e::status_of;

constexpr char kTooSlow[] = "Failed to buffer the request body: sent slower than the minimum rate";
constexpr char kTooMany[] = "too many connections from one address";

// The head of an admin sign-in whose body is declared but not sent: no token needed.
std::string slow_login(std::size_t declared) {
  return "POST /admin/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(declared) + "\r\n\r\nt";
}

// Sends bytes on a fresh connection from 127.0.0.SOURCE, half-closes and returns the answer.
std::string exchange_from(unsigned source, std::uint16_t port, const std::string& bytes, int timeout_ms) {
  int fd = connect_from(source, port);
  if (fd < 0) return "";
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string got = read_for(fd, timeout_ms);
  ::close(fd);
  return got;
}

// Opens count connections from the loopback addresses first.. first+sources-1 in turn and
// sends head on each once it is up; returns the descriptors of those that connected.
std::vector<int> flood(std::uint16_t port, std::size_t count, unsigned first, unsigned sources, const std::string& head) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Connected without waiting for each in turn: a full accept queue drops SYNs, and the
  // retries then overlap instead of adding up.
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + first + static_cast<unsigned>(i % sources));
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    if (rc == 0) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::vector<int> up;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 10000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      up.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return up;
}

// Reads from fd until what came ends with end, at most timeout_ms: one reply on a connection
// kept alive.
std::string read_until(int fd, const std::string& end, int timeout_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (!got.ends_with(end)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Waits until fd has a whole reply (or is closed) and returns what came, at most timeout_ms.
std::string reply_on(int fd, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return read_for(fd, timeout_ms);
}

// The server's peak resident memory so far, in bytes (VmHWM).
std::uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

void raise_descriptor_limit() {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

class SlowBodies : public ::testing::Test {
 protected:
  void start(const std::string& config, const std::string& binary = ZELVO_SERVER_BIN) {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    e2e::write_file(dir.path() / "server.toml", config);
    server.emplace(root, std::vector<std::string>{"--no-gc", "--config", dir / "server.toml"},
                   std::map<std::string, std::optional<std::string>>{}, binary);
  }
  // One request with the token, from 127.0.0.SOURCE; the whole raw answer.
  std::string authed(const std::string& method, const std::string& target, const std::string& body = "",
                     unsigned source = 1, int timeout_ms = 10000) const {
    return exchange_from(source, server->port(),
                         method + " " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                             "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body,
                         timeout_ms);
  }
  static void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(SlowBodies, ThousandsOfSlowSignInsDoNotStopTokenHolders) {
  raise_descriptor_limit();
  // Room in the budget for 512 of the declared bodies, were they counted as declared.
  start("max_inflight_bytes = 1073741824\n");
  // Three that started first, and so got room for their first bytes.
  std::vector<int> first = flood(server->port(), 3, 10, 1, slow_login(2097152));
  ASSERT_EQ(first.size(), 3u);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  // 2,000 more from eight addresses (each under its share of connections), a byte each.
  std::vector<int> slow = flood(server->port(), 2000, 2, 8, slow_login(2097152));
  EXPECT_EQ(slow.size(), 2000u);

  // A token holder's requests go on as if nobody else were there.
  const std::string chunk = "pushed while the sign-ins hang";
  const std::string hash = core::ChunkHash::of(chunk).to_hex();
  EXPECT_EQ(status_of(authed("PUT", "/chunks/" + hash, chunk)), 200u);
  const core::ChunkHash lacking = core::ChunkHash::of(std::string("nobody pushed this"));
  std::string asked(reinterpret_cast<const char*>(core::ChunkHash::of(chunk).bytes.data()), 16);
  asked.append(reinterpret_cast<const char*>(lacking.bytes.data()), 16);
  std::string have = authed("POST", "/have", asked);
  EXPECT_EQ(status_of(have), 200u) << have;
  EXPECT_TRUE(have.ends_with(std::string(reinterpret_cast<const char*>(lacking.bytes.data()), 16)));
  std::string got = authed("GET", "/chunks/" + hash);
  EXPECT_EQ(status_of(got), 200u);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + chunk));

  // The bodies that got room but fell behind the minimum rate are ended with 408 when their
  // first 30 seconds are up, and not much later.
  for (int fd : first) {
    std::string reply = reply_on(fd, 45000);
    EXPECT_EQ(status_of(reply), 408u) << reply;
    EXPECT_TRUE(reply.ends_with(kTooSlow)) << reply;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 29s);
  close_all(first);
  close_all(slow);
}

TEST_F(SlowBodies, OneAddressHoldsAtMostItsShareOfConnections) {
  start("max_connections_per_peer = 4\ntrusted_proxies = [\"127.0.0.9\"]\n");
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  // Four idle connections from one address are its share.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_from(2, server->port()));
  // A request on each proves the server has counted all four: connections are dealt out to
  // one event loop per core, so an answer on one says nothing of the others.
  for (int fd : held) {
    ASSERT_TRUE(send_all(fd, healthz));
    EXPECT_EQ(status_of(read_until(fd, "\r\n\r\nok", 5000)), 200u);
  }
  std::string refused = exchange_from(2, server->port(), healthz, 5000);
  EXPECT_EQ(status_of(refused), 429u) << refused;
  EXPECT_TRUE(refused.ends_with(kTooMany)) << refused;
  // An untrusted peer's forwarding header is its own claim: it counts as itself.
  auto via_proxy = [&](const std::string& client) {
    return "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 198.51.100.7, " + client + "\r\n\r\n";
  };
  EXPECT_EQ(status_of(exchange_from(2, server->port(), via_proxy("192.0.2.3"), 5000)), 429u);
  // Another address is not held back by it.
  EXPECT_EQ(status_of(exchange_from(3, server->port(), healthz, 5000)), 200u);
  // A connection closed gives its place back.
  ::close(held.front());
  held.erase(held.begin());
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = status_of(exchange_from(2, server->port(), healthz, 5000)) == 200u;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);

  // Behind a trusted proxy, the client it names is the one counted, not the proxy.
  std::vector<int> proxied;
  for (int i = 0; i < 4; ++i) {
    proxied.push_back(connect_from(9, server->port()));
    ASSERT_TRUE(send_all(proxied.back(), via_proxy("192.0.2.1")));
    EXPECT_EQ(status_of(read_until(proxied.back(), "\r\n\r\nok", 5000)), 200u);
  }
  std::string over = exchange_from(9, server->port(), via_proxy("192.0.2.1"), 5000);
  EXPECT_EQ(status_of(over), 429u) << over;
  EXPECT_EQ(status_of(exchange_from(9, server->port(), via_proxy("192.0.2.2"), 5000)), 200u);
  close_all(held);
  close_all(proxied);
}

TEST_F(SlowBodies, LaggingBodiesMakeRoomAsIdleConnectionsDo) {
  start("max_connections = 40\n");
  // More bodies that lag than the server takes connections, from addresses under their share.
  std::vector<int> slow = flood(server->port(), 60, 2, 4, slow_login(100000));
  std::this_thread::sleep_for(300ms);
  // Someone else is still served: the body lagging longest is closed to make room.
  for (int i = 0; i < 3; ++i) {
    std::string r = authed("GET", "/whoami", "", 20);
    EXPECT_EQ(status_of(r), 200u) << r;
  }
  std::size_t told = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      std::string reply = read_for(fd, 1000);
      if (status_of(reply) == 408u && reply.ends_with(kTooSlow)) ++told;
    }
  }
  EXPECT_GE(told, 1u) << "a body closed to make room is told why";
  close_all(slow);
}

// /have bodies of 10 MiB (a thousand hashes, repeated), all missing: the reply is the body.
std::string have_body() {
  std::string unit;
  for (int i = 0; i < 1000; ++i) {
    auto h = core::ChunkHash::of("missing " + std::to_string(i));
    unit.append(reinterpret_cast<const char*>(h.bytes.data()), 16);
  }
  std::string body;
  while (body.size() < 10 * 1024 * 1024) body += unit;
  return body;
}

TEST_F(SlowBodies, ChunkedBodiesUnderASmallBudgetFinishAsSizedOnesDo) {
  start("max_inflight_bytes = 67108864\n");
  const std::string body = have_body();
  const std::string head = "POST /have HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string sized = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Twenty at once need three times the budget: they take turns, and every one finishes.
  for (const std::string* request : std::array<const std::string*, 2>{&chunked, &sized}) {
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 20; ++i)
      replies.push_back(std::async(std::launch::async, [&, i] {
        return exchange_from(2 + static_cast<unsigned>(i % 4), server->port(), *request, 120000);
      }));
    for (auto& f : replies) {
      std::string reply = f.get();
      EXPECT_EQ(status_of(reply), 200u) << (request == &chunked ? "chunked: " : "sized: ") << reply.substr(0, 200);
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body));
    }
  }
}

// A manifest of files whose chunk references all name distinct chunks nobody stored.
std::string big_manifest(std::uint32_t seed, std::size_t refs) {
  core::Manifest m;
  const std::size_t per_file = 100000;
  for (std::size_t done = 0; done < refs; done += per_file) {
    core::FileEntry f;
    f.path = "data/" + std::to_string(done / per_file) + ".pak";
    for (std::size_t i = 0; i < per_file && done + i < refs; ++i) {
      core::ChunkRef r;
      const std::uint64_t n = done + i;
      std::memcpy(r.hash.bytes.data(), &seed, 4);
      std::memcpy(r.hash.bytes.data() + 4, &n, 8);
      r.len = 1024;
      f.chunks.push_back(r);
    }
    m.files.push_back(std::move(f));
  }
  return core::to_bytes(m);
}

// Memory is judged on the release build: the sanitizers' own would drown the figure.
TEST_F(SlowBodies, ParallelManifestChecksStayNearTheBudget) {
  const std::string release = ZELVO_RELEASE_SERVER_BIN;
  if (release.empty() || ::access(release.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no release build of zelvo-server at \"" << release << "\"";
  constexpr std::uint64_t kBudget = 128ull << 20;
  start("max_inflight_bytes = " + std::to_string(kBudget) + "\n", release);
  constexpr std::size_t kRefs = 1600000;  // 32 MiB of manifest each
  std::vector<std::string> manifests;
  for (std::uint32_t i = 0; i < 4; ++i) manifests.push_back(big_manifest(i + 1, kRefs));
  const std::uint64_t before = peak_rss(server->pid());
  std::vector<std::future<std::string>> replies;
  for (const auto& m : manifests)
    replies.push_back(std::async(std::launch::async, [&] {
      return authed("PUT", "/manifests/" + core::ChunkHash::of(m).to_hex() + "?game=g&platform=p", m, 1, 120000);
    }));
  for (auto& f : replies) {
    std::string reply = f.get();
    EXPECT_EQ(status_of(reply), 400u) << reply.substr(0, 300);
    EXPECT_NE(reply.find("missing chunks: " + std::to_string(kRefs) + ", first "), std::string::npos)
        << reply.substr(0, 300);
  }
  // Each upload leases twice its body; the oldest may pass the budget by one manifest's share.
  const std::uint64_t grew = peak_rss(server->pid()) - before;
  EXPECT_LE(grew, kBudget + kBudget / 2) << "peak grew by " << (grew >> 20) << " MiB";
}

}  // namespace
