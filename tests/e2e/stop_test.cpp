// Stopping the server with a signal: requests in flight finish, idle connections close, the
// listener goes away, and nothing half-written is left in the store.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "harness.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_head(int fd);

class Stop : public ::testing::Test {
 protected:
  void start(const std::string& config = "", std::vector<std::string> args = {}) {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    e2e::write_file(dir.path() / "server.toml", config);
    args.insert(args.end(), {"--config", dir / "server.toml"});
    server.emplace(root, args);
  }
  // The head of a chunk upload that waits for "100 Continue" before sending its body: the
  // interim reply proves the server has read the head and is reading the body.
  std::string put_head(const std::string& hash, std::size_t length) const {
    return "PUT /chunks/" + hash + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  fs::path object(const std::string& hash) const { return root / "objects" / hash.substr(0, 2) / hash.substr(2); }
  // Waits until the listener is gone: the sign that the first signal has been taken in.
  bool wait_until_refused() const {
    for (int i = 0; i < 1000; ++i) {
      int fd = e2e::connect_to(server->port());
      if (fd < 0) return true;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool tmp_is_empty() const { return fs::is_empty(root / "tmp"); }
  // Opens an upload of body that the server has started reading and that then stalls.
  void start_stalled_upload(const std::string& hash, const std::string& body, int& fd) const {
    fd = e2e::connect_to(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(e2e::send_all(fd, put_head(hash, body.size())));
    ASSERT_EQ(read_head(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(e2e::send_all(fd, body.substr(0, 4096)));
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

// Reads up to the end of one reply head, waiting at most 5 s for each byte.
std::string read_head(int fd) {
  std::string got;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (!got.ends_with("\r\n\r\n") && ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

struct Upload {
  std::string body;
  std::string hash;
  int fd = -1;
};

// The daily sweep stays on: the stop must end its day-long wait too.
TEST_F(Stop, UploadsInFlightFinishThenTheServerExits) {
  start();
  std::vector<Upload> uploads(3);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    auto& u = uploads[i];
    u.body = std::string(1024 * 1024, static_cast<char>('a' + i));
    u.hash = core::ChunkHash::of(u.body).to_hex();
    u.fd = e2e::connect_to(server->port());
    ASSERT_GE(u.fd, 0);
    ASSERT_TRUE(e2e::send_all(u.fd, put_head(u.hash, u.body.size())));
    ASSERT_EQ(read_head(u.fd), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(e2e::send_all(u.fd, u.body.substr(0, 1000)));
  }
  // A keep-alive connection that has been answered and waits for its next request.
  int idle = e2e::connect_to(server->port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(e2e::send_all(idle, "HEAD /healthz HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(e2e::status_of(read_head(idle)), 200u);

  server->signal(SIGTERM);
  // Closed at once, while the uploads still hold the server open.
  bool closed = false;
  EXPECT_EQ(e2e::read_for(idle, 10000, &closed), "");
  EXPECT_TRUE(closed);
  ::close(idle);
  EXPECT_TRUE(wait_until_refused());

  // The bodies trickle in after the signal.
  for (std::size_t sent = 1000; sent < 1024 * 1024; sent += 128 * 1024)
    for (auto& u : uploads) ASSERT_TRUE(e2e::send_all(u.fd, u.body.substr(sent, 128 * 1024)));
  for (auto& u : uploads) {
    bool done = false;
    const std::string reply = e2e::read_for(u.fd, 10000, &done);
    EXPECT_EQ(e2e::status_of(reply), 200u) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(done) << "the connection closes after the reply";
    EXPECT_EQ(e2e::read_file(object(u.hash)), u.body);
    ::close(u.fd);
  }

  EXPECT_EQ(server->wait_exit(20000), 0) << server->err();
  EXPECT_TRUE(server->out().ends_with("\nstopped\n")) << server->out();
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Stop, IdleServerStopsOnSigint) {
  start("", {"--no-gc"});
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(20000), 0) << server->err();
  EXPECT_TRUE(server->out().ends_with("\nstopped\n")) << server->out();
  EXPECT_EQ(server->err(), "");
}

TEST_F(Stop, SecondSignalEndsAStalledUploadAtOnce) {
  // Long enough that only the second signal can end the server within the wait below.
  start("shutdown_timeout = 3600\n");
  const std::string body(1024 * 1024, 's');
  const std::string hash = core::ChunkHash::of(body).to_hex();
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(start_stalled_upload(hash, body, fd));

  server->signal(SIGTERM);
  ASSERT_TRUE(wait_until_refused());
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20000), 1);
  EXPECT_EQ(server->err(), "error: stopped at once by a second signal\n");
  EXPECT_EQ(server->out().find("stopped\n"), std::string::npos) << server->out();
  EXPECT_FALSE(fs::exists(object(hash)));
  ::close(fd);
}

TEST_F(Stop, TimeoutAbandonsAStalledUpload) {
  start("shutdown_timeout = 1\n", {"--no-gc"});
  const std::string body(1024 * 1024, 't');
  const std::string hash = core::ChunkHash::of(body).to_hex();
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(start_stalled_upload(hash, body, fd));

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(20000), 0) << server->err();
  EXPECT_TRUE(server->out().ends_with("\nstopped\n")) << server->out();
  EXPECT_FALSE(fs::exists(object(hash)));
  EXPECT_TRUE(tmp_is_empty());
  ::close(fd);
}

}  // namespace
