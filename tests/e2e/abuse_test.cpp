// Hostile and broken clients: oversized heads, cut-off bodies, idle floods, garbage and odd
// paths. The server must stay up, keep serving everyone else, and never let an
// unauthenticated request through.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

using e2e::connect_to;
using e2e::send_all;
using e2e::status_of;

// Reads until the peer closes or timeout_ms passes.
std::string read_all(int fd, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // The time left is recomputed every round, so a peer that keeps sending slowly still cannot
    // stretch the read past timeout_ms. A poll timeout or error ends it with what arrived, and so
    // does a recv of zero (the peer closed) or below.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends bytes, half-closes (the client has nothing more to say) and returns the whole answer.
std::string send_then_half_close(std::uint16_t port, const std::string& bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  // Ten seconds bounds a server that answers but never closes the connection; a slower answer
  // comes back cut off.
  std::string got = read_all(fd, 10000);
  ::close(fd);
  return got;
}

// The name the store gives these bytes, the hex of their chunk hash, as used in /chunks/ and
// /manifests/ targets.
std::string hex_of(const std::string& bytes) { return core::ChunkHash::of(bytes).to_hex(); }

// Each test gets a fresh store in a temporary directory, one token created in it, and its own
// server process; the checks in TearDown run after every test, whatever it sent.
class Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    server.emplace(root, std::vector<std::string>{"--no-gc"});
  }
  void TearDown() override {
    // Whatever happened, the same process is still up and answering.
    EXPECT_EQ(::waitpid(server->pid(), nullptr, WNOHANG), 0) << "server died: " << server->err();
    // Connection: close lets the server end the exchange, so read_all returns as soon as the
    // answer is whole instead of waiting out its timeout.
    EXPECT_EQ(status_of(send_then_half_close(server->port(), "GET /healthz HTTP/1.1\r\nHost: a\r\n"
                                                            "Connection: close\r\n\r\n")),
              200u);
  }
  // The head is left open: callers append their own headers and the blank line that ends it.
  std::string authed_head(const std::string& method, const std::string& target) const {
    return method + " " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token + "\r\n";
  }
  bool stored(const std::string& hex) const {
    // Looks where the store keeps each kind: a chunk under objects/, split after its first two hex
    // characters, and a manifest flat under manifests/. Finding either one counts.
    return fs::exists(root / "objects" / hex.substr(0, 2) / hex.substr(2)) || fs::exists(root / "manifests" / hex);
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Abuse, OversizedRequestLineAndHeadersAreRefused) {
  std::string many_headers = "GET /whoami HTTP/1.1\r\nHost: a\r\n";
  // Each header line is about 30 bytes, so ten thousand of them make a head of roughly 300 KB,
  // several times the limit.
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  // Just past the 64 KiB limit in short lines, each well under it.
  std::string just_over = "GET /whoami HTTP/1.1\r\nHost: a\r\n";
  // Each line is about 100 bytes and the loop stops once the head passes 65536 bytes, so it ends
  // at most one line over, between 65537 and about 65636 bytes before the closing blank line.
  for (int i = 0; just_over.size() <= 64 * 1024; ++i)
    just_over += "X-H" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  // Each of the first four cases holds one field of 70000 bytes, over 65536 on its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"long target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"long method", std::string(70000, 'G') + " / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"long header", "GET /whoami HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n"},
      {"long token", "GET /whoami HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + std::string(70000, 't') + "\r\n\r\n"},
      {"many headers", many_headers + "\r\n"},
      {"head just over the limit", just_over + "\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    unsigned st = status_of(send_then_half_close(server->port(), bytes));
    EXPECT_TRUE(st == 431 || st == 400) << what << ": " << st;
  }
  // Under the limit in the same short lines is served.
  std::string under = "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
  // The loop stops at the first size of at least 61440 bytes, at most one line of about 100 bytes
  // past it, so the head stays nearly 4 KiB under the limit.
  for (int i = 0; under.size() < 60 * 1024; ++i) under += "X-H" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  EXPECT_EQ(status_of(send_then_half_close(server->port(), under + "\r\n")), 200u);
}

TEST_F(Abuse, BodyShorterThanItsLengthStoresNothing) {
  const std::string chunk(4000, 'c');
  const std::string hash = hex_of(chunk);
  // Eight bytes in all, matching the Content-Length: 8 of the manifest case, of which only five
  // are sent.
  const std::string manifest = "zem1" + std::string(4, '\0');
  const std::string id = hex_of(manifest);
  struct Case {
    std::string what, head, sent;
    unsigned status;
  };
  // In the chunked cases fa0 is 4000 in hex, the chunk's full length. The first sends only 100
  // bytes of it. The second sends all of it but never the zero-size last chunk that ends the body.
  const std::vector<Case> cases = {
      {"chunk", authed_head("PUT", "/chunks/" + hash) + "Content-Length: 4000\r\n\r\n", chunk.substr(0, 1000), 400},
      {"empty chunk body", authed_head("PUT", "/chunks/" + hash) + "Content-Length: 4000\r\n\r\n", "", 400},
      {"manifest", authed_head("PUT", "/manifests/" + id + "?game=g&platform=p") + "Content-Length: 8\r\n\r\n",
       manifest.substr(0, 5), 400},
      {"have", authed_head("POST", "/have") + "Content-Length: 32\r\n\r\n", std::string(20, 'h'), 400},
      {"chunked chunk", authed_head("PUT", "/chunks/" + hash) + "Transfer-Encoding: chunked\r\n\r\n",
       "fa0\r\n" + chunk.substr(0, 100), 400},
      {"chunked without its last chunk", authed_head("PUT", "/chunks/" + hash) + "Transfer-Encoding: chunked\r\n\r\n",
       "fa0\r\n" + chunk + "\r\n", 400},
      {"no token", "PUT /chunks/" + hash + " HTTP/1.1\r\nHost: a\r\nContent-Length: 4000\r\n\r\n", chunk.substr(0, 10),
       401},
  };
  for (const auto& c : cases) {
    std::string reply = send_then_half_close(server->port(), c.head + c.sent);
    EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply;
    // Only the incomplete bodies must carry this text; the case without a token is refused with
    // 401 and is not checked for it.
    if (c.status == 400) {
      EXPECT_NE(reply.find("Failed to buffer the request body"), std::string::npos) << c.what;
    }
  }
  // Cut off without even waiting for the answer.
  for (int i = 0; i < 20; ++i) {
    // Twenty more uploads close halfway through the body without reading the reply; together with
    // the cases above, they must leave neither an object nor a build behind.
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    send_all(fd, authed_head("PUT", "/chunks/" + hash) + "Content-Length: 4000\r\n\r\n" + chunk.substr(0, 2000));
    ::close(fd);
  }
  EXPECT_FALSE(stored(hash));
  EXPECT_FALSE(stored(id));
  // One row with the single value 0: no build was registered from the cut-off manifest uploads.
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds"), (std::vector<std::vector<std::string>>{{"0"}}));
  // The same upload, whole, still goes through.
  EXPECT_EQ(server->authed(token, "PUT", "/chunks/" + hash, chunk).status, 200u);
  EXPECT_TRUE(stored(hash));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST_F(Abuse, ThousandIdleConnectionsDoNotStarveOthers) {
  const std::string chunk = "served while the idle ones wait";
  const std::string hash = hex_of(chunk);
  // Idle in every state: nothing sent, half a request line, a header never finished, a body
  // never finished.
  const std::vector<std::string> stalls = {
      "", "GET /who", "GET /whoami HTTP/1.1\r\nHost: a\r\n",
      authed_head("PUT", "/chunks/" + hash) + "Content-Length: 100000\r\n\r\nsome",
  };
  // Connected without waiting for each in turn: a full accept queue drops SYNs, and the
  // retries then overlap instead of adding up. From eight addresses: one address alone may
  // hold only its share of connections.
  std::vector<int> idle;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server->port());
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<unsigned>(i % 8));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A non-blocking connect may return 0 or fail with EINPROGRESS; either is accepted here, and
    // completion is checked in the loop below.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  std::size_t connected = 0;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    pollfd p{idle[i], POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable within ten seconds with SO_ERROR 0 means the connect completed. Only then does the
    // socket get a stall, with i % 4 picking each of the four in turn, 250 sockets apiece.
    if (::poll(&p, 1, 10000) == 1 && ::getsockopt(idle[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      ++connected;
      send_all(idle[i], stalls[i % stalls.size()]);
    }
  }
  EXPECT_EQ(connected, 1000u);

  // Other clients are served in full while all of them hang on.
  auto request = [&](const std::string& method, const std::string& target, const std::string& body) {
    // Every request carries a Content-Length, zero for the GETs, and Connection: close, so the
    // answer ends when the server closes.
    return send_then_half_close(server->port(), authed_head(method, target) + "Connection: close\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(status_of(request("GET", "/whoami", "")), 200u);
    // The same chunk is uploaded again each round, so a repeat upload of a stored chunk is also
    // expected to answer 200.
    EXPECT_EQ(status_of(request("PUT", "/chunks/" + hash, chunk)), 200u);
    std::string got = request("GET", "/chunks/" + hash, "");
    EXPECT_EQ(status_of(got), 200u);
    // The body follows the blank line that ends the head, so the whole chunk must come back at the
    // end of the reply.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + chunk));
  }
  for (int fd : idle) ::close(fd);
}

TEST_F(Abuse, GarbageIsAnsweredOrDroppedNeverServed) {
  std::string noise(4096, '\0');
  // A linear congruential step from a fixed seed, so the noise is the same on every run; each byte
  // takes the top eight bits of the state.
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // Strings with NUL bytes are built with an explicit length, 11 and 34, so the characters after
  // the first NUL are kept. In the smuggled case, Content-Length: 4 covers only xxxx, so the GET
  // that follows reaches the server as a second request with no token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"random bytes", noise},
      {"tls hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + noise.substr(0, 500)},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"blank lines", "\r\n\r\n\r\n\r\n"},
      {"nul bytes", std::string(64, '\0')},
      {"no version", "GET /whoami\r\n\r\n"},
      {"bad version", "GET /whoami HTTP/9.9\r\nHost: a\r\n\r\n"},
      {"header without colon", "GET /whoami HTTP/1.1\r\nHost a\r\n\r\n"},
      {"nul in header", std::string("GET /whoami HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 34)},
      {"negative length", "PUT /chunks/00 HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
      {"huge length", "PUT /have HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"two lengths", "POST /have HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 16\r\n\r\n"},
      {"length and chunked",
       "POST /have HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bad chunk size", "POST /login/p4 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"huge chunk size",
       "POST /login/p4 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"},
      {"smuggled second request",
       "POST /login/p4 HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nxxxxGET /whoami HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"absolute target", "GET http://evil/whoami HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"star target", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"unknown method", "BREW /whoami HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    std::string reply = send_then_half_close(server->port(), bytes);
    // No token was sent, so no answer in it may be a success.
    for (std::size_t at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1)) {
      unsigned st = status_of(reply.substr(at));
      EXPECT_FALSE(st >= 200 && st < 300) << what << ": " << reply;
    }
  }
}

TEST_F(Abuse, OddPathsNeverPassTheGuards) {
  const std::string h = hex_of("x");
  const std::vector<std::string> paths = {
      "/whoami/", "//whoami", "/whoami//", "/./whoami", "/x/../whoami", "/healthz/../whoami", "/%77hoami",
      "/whoami%2F", "/whoami?x=/healthz", "/chunks/" + h + "/", "/chunks//" + h, "//chunks/" + h,
      "/chunks/..%2F..%2Fmeta.sqlite", "/chunks/%2E%2E", "/manifests/..%2Fmeta.sqlite", "/streams/a%2Fb",
      "/streams/../builds", "/builds/", "/events/", "/have/", "/admin/", "/admin/tokens/", "/admin//tokens",
      "//admin/tokens", "/admin/./tokens", "/admin/%74okens", "/admin/tokens/revoke/", "/admin/login/../tokens",
      "/admin/login/..%2Ftokens", "/admin/gc/", "/admin/builds%2F", "/admin/%2E%2E/admin/tokens",
  };
  // Each path is sent with each of five methods, without a token and with a small JSON body; none
  // may get a 2xx.
  for (const auto& path : paths)
    for (const char* method : {"GET", "PUT", "POST", "PATCH", "DELETE"}) {
      auto r = server->request(method, path, std::string("{}"), {{"Content-Type", "application/json"}});
      EXPECT_FALSE(r.status >= 200 && r.status < 300) << method << " " << path << ": " << r.status << " " << r.body;
    }
  // With a token, escaping the store through a path segment gets nowhere either.
  for (const std::string path : {"/chunks/..%2F..%2Fmeta.sqlite", "/manifests/..%2Fmeta.sqlite",
                                 "/chunks/%2E%2E%2F%2E%2E%2Fmeta.sqlite", "/chunks/..", "/manifests/%2e%2e"}) {
    auto r = server->authed(token, "GET", path);
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos) << path;
  }
  // Still exactly one token row, the one SetUp created, so none of the requests above added a
  // token.
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM tokens"), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace

namespace {

TEST_F(Abuse, UnsupportedFramingAndUnroutedWritesFailPlainly) {
  struct Case {
    std::string what, bytes;
    unsigned status;
    std::string body;  // "" = not checked
  };
  // An empty chunked body: the zero-size last chunk and the blank line after it.
  const std::string chunked_have = "0\r\n\r\n";
  // Builds an authenticated PUT of a stream with a JSON body naming the game, platform p and a
  // build id of 32 zeros, its Content-Length taken from the body.
  auto set_stream = [&](const std::string& name, const std::string& game) {
    std::string body = R"({"game":")" + game + R"(","platform":"p","build_id":")" + std::string(32, '0') + "\"}";
    return authed_head("PUT", "/streams/" + name) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<Case> cases = {
      {"gzip body", "POST /have HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501,
       "unsupported transfer-encoding"},
      {"gzip then chunked", authed_head("POST", "/have") + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_have,
       501, "unsupported transfer-encoding"},
      {"two codings (the parser's own refusal)",
       authed_head("POST", "/have") + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_have,
       400, ""},
      {"plain chunked", authed_head("POST", "/have") + "Transfer-Encoding: chunked\r\n\r\n" + chunked_have, 200, ""},
      {"1.1 without host", "GET /healthz HTTP/1.1\r\n\r\n", 400, "missing host header"},
      {"1.0 without host", "GET /healthz HTTP/1.0\r\n\r\n", 200, "ok"},
      {"two hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "more than one host header"},
      {"two hosts on 1.0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, "more than one host header"},
      // Only a page load is sent to sign in; a write to nowhere must not look like success.
      {"put nowhere", "PUT /chunk/00 HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx", 404, ""},
      {"delete nowhere", "DELETE /stream/x HTTP/1.1\r\nHost: a\r\n\r\n", 404, ""},
      {"get nowhere", "GET /stream/x HTTP/1.1\r\nHost: a\r\n\r\n", 303, ""},
      {"head nowhere", "HEAD /stream/x HTTP/1.1\r\nHost: a\r\n\r\n", 303, ""},
      {"dot stream", set_stream(".", "g"), 400, "stream name: [A-Za-z0-9._-], 1-64 chars"},
      {"dot-dot stream", set_stream("..", "g"), 400, "stream name: [A-Za-z0-9._-], 1-64 chars"},
      {"dot-dot game", set_stream("s", ".."), 400, "game: [A-Za-z0-9._-], 1-64 chars"},
  };
  for (const auto& c : cases) {
    std::string reply = send_then_half_close(server->port(), c.bytes);
    EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply;
    if (!c.body.empty()) {
      // The reply must end with the blank line and then exactly c.body.
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << c.what << ": " << reply;
    }
  }
  // A refused token says which scheme to use.
  std::string denied = send_then_half_close(server->port(), "GET /whoami HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(status_of(denied), 401u);
  // The CRLFs around it make this match only a whole header line whose value is exactly Bearer.
  EXPECT_NE(denied.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << denied;
}

}  // namespace
