// kill -9 in the middle of parallel pushes: whatever the server answered 200 for survives,
// and nothing under objects/ or manifests/ is ever a torn or wrong file.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"
#include "server/content/local_files.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr int kClients = 32;
// Each client stops after this many requests even if the kill never comes.
constexpr int kMaxRequestsPerClient = 48;

// One keep-alive connection; any failure (the server died) throws.
class Client {
 public:
  Client(std::uint16_t port, std::string token) : sock_(ioc_), token_(std::move(token)) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    // A dead server resets the connection; the timeout only guards against a stuck test.
    timeval tv{10, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  unsigned put(const std::string& target, const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::put, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token_);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(sock_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock_, buf_, res);
    return res.result_int();
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::string token_;
};

// Distinct bytes for every (round, client, index); sizes from tiny to a few hundred KiB so that
// some writes are long enough to be cut off.
std::string chunk_bytes(int round, int client, int index) {
  static constexpr std::size_t kSizes[] = {1, 4096, 65536 + 7, 300000};
  std::string s(kSizes[(client + index) % 4], '\0');
  std::uint32_t x = static_cast<std::uint32_t>(round * 1000003 + client * 7919 + index * 104729 + 1);
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Acknowledged {
  std::mutex mu;
  std::vector<std::pair<core::ChunkHash, std::string>> chunks;
  std::vector<core::ChunkHash> manifests;
};

// Pushes builds of three chunks each until the connection dies or the request budget runs out.
void push_loop(std::uint16_t port, const std::string& token, int round, int client, std::atomic<int>& answered,
               Acknowledged& acked) {
  try {
    Client c(port, token);
    int sent = 0;
    for (int build = 0; sent < kMaxRequestsPerClient; ++build) {
      core::Manifest m;
      core::FileEntry f;
      f.path = "r" + std::to_string(round) + "/c" + std::to_string(client) + "/b" + std::to_string(build) + ".pak";
      for (int i = 0; i < 3; ++i) {
        // Every fourth chunk is the same for all clients, so racing writers of one object meet.
        std::string bytes = i == 2 && build % 4 == 0 ? chunk_bytes(round, kClients, build) : chunk_bytes(round, client, build * 3 + i);
        auto h = core::ChunkHash::of(bytes);
        unsigned st = c.put("/chunks/" + h.to_hex(), bytes);
        ++sent;
        answered.fetch_add(1);
        if (st != 200) return;
        f.chunks.push_back({h, static_cast<std::uint32_t>(bytes.size())});
        std::lock_guard lock(acked.mu);
        acked.chunks.emplace_back(h, std::move(bytes));
      }
      m.files.push_back(std::move(f));
      std::string encoded = core::to_bytes(m);
      auto id = core::ChunkHash::of(encoded);
      unsigned st = c.put("/manifests/" + id.to_hex() + "?game=crash&platform=linux", encoded);
      ++sent;
      answered.fetch_add(1);
      if (st != 200) return;
      std::lock_guard lock(acked.mu);
      acked.manifests.push_back(id);
    }
  } catch (const std::exception&) {
    // The server was killed under this client: expected.
  }
}

// Every file under objects/ and manifests/ must hash to its own name.
void expect_store_intact(const fs::path& root) {
  auto store = server::disk::LocalStore::open(root);
  ASSERT_TRUE(store) << store.error().message;
  auto chunks = store->chunks();
  ASSERT_TRUE(chunks) << chunks.error().message;
  for (const auto& e : *chunks) {
    auto r = store->read_chunk(e.hash);
    EXPECT_TRUE(r) << r.error().message;
  }
  auto manifests = store->manifests();
  ASSERT_TRUE(manifests) << manifests.error().message;
  for (const auto& e : *manifests) {
    auto r = store->read_manifest(e.hash);
    EXPECT_TRUE(r) << r.error().message;
  }
  // Nothing half-written was left under a final name, even outside the hash naming scheme.
  for (const char* dir : {"objects", "manifests"})
    for (const auto& p : fs::recursive_directory_iterator(root / dir))
      if (p.is_regular_file()) {
        auto rel = fs::relative(p.path(), root / dir).string();
        rel.erase(std::remove(rel.begin(), rel.end(), '/'), rel.end());
        EXPECT_TRUE(core::ChunkHash::parse(rel).has_value()) << "stray file " << p.path();
      }
}

TEST(Crash, KillNineMidPushLosesNothingAcknowledged) {
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  const std::string token = e2e::create_token(root, "builder");
  Acknowledged acked;

  // Kill after this many answered requests: at the start, mid-way, late.
  const int kill_points[] = {1, 40, 400};
  for (int round = 0; round < static_cast<int>(std::size(kill_points)); ++round) {
    SCOPED_TRACE("kill after " + std::to_string(kill_points[round]) + " answers");
    e2e::ServerProcess server(root, {"--no-gc"});
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back(push_loop, server.port(), std::cref(token), round, c, std::ref(answered), std::ref(acked));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered.load() < kill_points[round] && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_GE(answered.load(), kill_points[round]) << "the clients never got that far";
    server.kill();
    for (auto& t : clients) t.join();
    // The kill must have cut the round short, or it proved nothing.
    EXPECT_LT(answered.load(), kClients * kMaxRequestsPerClient);
    expect_store_intact(root);
  }
  ASSERT_FALSE(acked.chunks.empty());
  ASSERT_FALSE(acked.manifests.empty());

  // Restarted on the same store, the server hands back everything it acknowledged.
  e2e::ServerProcess server(root, {"--no-gc"});
  auto store = server::disk::LocalStore::open(root);
  ASSERT_TRUE(store);
  for (const auto& [h, bytes] : acked.chunks) {
    auto got = store->read_chunk(h);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, bytes);
  }
  // Spot-check over HTTP too: a handful of chunks and every build.
  for (std::size_t i = 0; i < acked.chunks.size(); i += std::max<std::size_t>(1, acked.chunks.size() / 8)) {
    auto r = server.authed(token, "GET", "/chunks/" + acked.chunks[i].first.to_hex());
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, acked.chunks[i].second);
  }
  const auto registered = e2e::sql_rows(root, "SELECT lower(hex(id)) FROM builds");
  for (const auto& id : acked.manifests) {
    auto r = server.authed(token, "GET", "/manifests/" + id.to_hex());
    EXPECT_EQ(r.status, 200u) << id.to_hex();
    EXPECT_TRUE(r.status == 200 && core::ChunkHash::of(r.body) == id);
    EXPECT_NE(std::find(registered.begin(), registered.end(), std::vector<std::string>{id.to_hex()}),
              registered.end())
        << "acknowledged build not registered: " << id.to_hex();
  }

  // And it serves normally: a new upload, a download, a listing.
  const std::string fresh = "after the crash";
  const auto h = core::ChunkHash::of(fresh);
  EXPECT_EQ(server.authed(token, "PUT", "/chunks/" + h.to_hex(), fresh).status, 200u);
  EXPECT_EQ(server.authed(token, "GET", "/chunks/" + h.to_hex()).body, fresh);
  auto builds = server.authed(token, "GET", "/builds?game=crash");
  EXPECT_EQ(builds.status, 200u) << builds.body;
  EXPECT_EQ(::waitpid(server.pid(), nullptr, WNOHANG), 0);
}

}  // namespace
