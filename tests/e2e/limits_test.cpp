// What one client can hold of the server: descriptors (connections) and memory (request
// bodies). Each limit is set small in the configuration so a few sockets show it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

using e2e::connect_to;
using e2e::read_for;
using e2e::send_all;
using e2e::status_of;

// The "Max open files" soft and hard limits of a process, as /proc shows them.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return {soft, hard};
    }
  return {};
}

std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

class Limits : public ::testing::Test {
 protected:
  void start(const std::string& config) {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    e2e::write_file(dir.path() / "server.toml", config);
    server.emplace(root, std::vector<std::string>{"--no-gc", "--config", dir / "server.toml"});
  }
  std::string put_head(const std::string& hash, std::size_t length) const {
    return "PUT /chunks/" + hash + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Limits, IdleConnectionsPastTheLimitMakeRoomOldestFirst) {
  start("max_connections = 8\n");
  auto [soft, hard] = open_files_limit(server->pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard) << "the soft descriptor limit is raised to the hard one";

  // One client opens five times the limit and sends nothing on any of them.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Everyone else is still served, and the server never holds more than its limit.
  for (int i = 0; i < 5; ++i) {
    auto r = server->authed(token, "GET", "/whoami");
    EXPECT_EQ(r.status, 200u);
    EXPECT_LE(open_sockets(server->pid()), 8u + 1u + e2e::database_sockets())
        << "connections plus the listening socket (and the database pool)";
  }
  // The oldest idle connection was the one closed to make room.
  bool closed = false;
  read_for(idle.front(), 5000, &closed);
  EXPECT_TRUE(closed);
  for (int fd : idle) ::close(fd);
}

TEST_F(Limits, RequestBodiesWaitForRoomInTheMemoryBudget) {
  start("max_inflight_bytes = 400000\n");
  // A body read whole that is larger than the whole budget: no amount of waiting helps, so
  // the head alone is answered.
  std::string refused = e2e::raw_exchange(
      server->port(), "POST /have HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\nContent-Length: 400016\r\n\r\n");
  EXPECT_EQ(status_of(refused), 413u) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << refused;

  // Chunk uploads go to disk a part at a time and hold one part of the budget each, so a
  // chunk larger than the whole budget is stored; but while A's body trickles in, A holds
  // its part and B's part must wait for it.
  std::string a_body(700000, 'a'), b_body(700000, 'c');
  std::string a_hash = core::ChunkHash::of(a_body).to_hex(), b_hash = core::ChunkHash::of(b_body).to_hex();
  int a = connect_to(server->port());
  ASSERT_GE(a, 0);
  ASSERT_TRUE(send_all(a, put_head(a_hash, a_body.size()) + a_body.substr(0, 1000)));
  // The server leases A's part once it has read A's head; a request on A's heels proves it has.
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  int b = connect_to(server->port());
  ASSERT_GE(b, 0);
  auto b_sent = std::async(std::launch::async, [&] { return send_all(b, put_head(b_hash, b_body.size()) + b_body); });
  EXPECT_EQ(read_for(b, 1000), "") << "B is answered only once A gives its bytes back";
  EXPECT_FALSE(fs::exists(root / "objects" / b_hash.substr(0, 2) / b_hash.substr(2)));

  ASSERT_TRUE(send_all(a, a_body.substr(1000)));
  EXPECT_EQ(status_of(read_for(a, 10000)), 200u);
  EXPECT_TRUE(b_sent.get());
  EXPECT_EQ(status_of(read_for(b, 10000)), 200u);
  EXPECT_TRUE(fs::exists(root / "objects" / a_hash.substr(0, 2) / a_hash.substr(2)));
  EXPECT_TRUE(fs::exists(root / "objects" / b_hash.substr(0, 2) / b_hash.substr(2)));
  ::close(a);
  ::close(b);

  // A chunked body is held to the same budget as it grows.
  std::string chunked = "POST /have HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "8000\r\n" + std::string(0x8000, 'h') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(status_of(e2e::raw_exchange(server->port(), chunked)), 413u);
}

}  // namespace
