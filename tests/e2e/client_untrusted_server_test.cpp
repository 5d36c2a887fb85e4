// The real client (any build, tested_client.hpp) against a server that lies: replies without end, a manifest nested beyond
// reason, texts that would drive the terminal. The server is a few sockets in a thread here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"
#include "tested_client.hpp"
#include "harness.hpp"

namespace {

namespace fs = std::filesystem;

// What the fake server answers to one path (the query is ignored).
struct Answer {
  enum Kind { fixed, endless, endless_chunked, endless_header };
  Kind kind = fixed;
  int status = 200;
  std::string body;  // fixed: the whole body; otherwise the piece sent again and again
};

// A client that reads without bound would take this much before the server gives up.
constexpr std::uint64_t kGiveUp = 768ull << 20;

// Serves one connection at a time on 127.0.0.1, each closed after its one reply, and counts
// the bytes it sends.
class FakeServer {
 public:
  explicit FakeServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake server: cannot listen");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& url() const { return url_; }
  // Bytes written to clients so far, heads included.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that stops reading must not hold the server (nor the test) for ever.
      timeval t{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      serve(c);
      ::close(c);
    }
  }

  bool put(int c, const std::string& s) {
    for (std::size_t at = 0; at < s.size();) {
      ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp = head.find(' ');
    const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    auto it = answers_.find(target.substr(0, target.find('?')));
    const Answer a = it != answers_.end() ? it->second : Answer{Answer::fixed, 404, "no such thing"};
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    std::string piece;
    switch (a.kind) {
      case Answer::fixed:
        put(c, reply + "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body);
        return;
      case Answer::endless: reply += "\r\n"; piece = a.body; break;
      case Answer::endless_chunked: {
        reply += "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
        piece = size + a.body + "\r\n";
        break;
      }
      case Answer::endless_header: piece = "X-Filler: " + a.body + "\r\n"; break;
    }
    if (!put(c, reply)) return;
    while (!stop_ && sent_ < kGiveUp && put(c, piece)) {
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Runs the client under test against url with a home of its own.
e2e::RunResult zelvo(const std::string& url, const fs::path& home, std::vector<std::string> args) {
  fs::create_directories(home);
  return e2e::client_under_test().run(args, {{"HOME", home.string()}, {"ZELVO_SERVER_URL", url}, {"ZELVO_TOKEN", "tok"}},
                                      {"XDG_CONFIG_HOME"});
}

// The largest resident size of any child waited for so far, in bytes.
std::uint64_t peak_child_rss() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

struct Build {
  std::string bytes, id;
};

Build build_of(const core::Manifest& m) {
  Build b{core::to_bytes(m), ""};
  b.id = core::ChunkHash::of(b.bytes).to_hex();
  return b;
}

TEST(UntrustedServer, AReplyWithoutEndFailsAtItsLimitAndTheClientStaysSmall) {
  e2e::TempDir dir;
  const std::string piece(65536, 'x');
  const std::string chunk = core::ChunkHash::of(std::string(1000, 'c')).to_hex();
  const Build one_chunk = build_of({{{"f.bin", {{*core::ChunkHash::parse(chunk), 1000}}}}});
  const std::string missing = core::ChunkHash::of(std::string("no such build")).to_hex();
  struct Case {
    const char* what;
    std::string path;
    Answer answer;
    std::vector<std::string> args;
    std::string error;  // what standard error says after the server's URL
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"a stream lookup", "/streams/main", {Answer::endless, 200, piece}, {"pull", "--game", "g", "--platform", "p", "--stream", "main"},
       "the reply is longer than 4194304 bytes (4.0 MiB), the most a JSON reply may be", 4u << 20},
      {"a listing, chunked", "/streams", {Answer::endless_chunked, 200, piece}, {"streams"},
       "the reply is longer than 4194304 bytes (4.0 MiB), the most a JSON reply may be", 4u << 20},
      {"an error reply", "/builds", {Answer::endless, 503, piece}, {"builds"},
       "the reply is longer than 4194304 bytes (4.0 MiB), the most an error reply may be", 4u << 20},
      {"a header", "/whoami", {Answer::endless_header, 200, std::string(1000, 'h')}, {"login", "--token", "tok"},
       "the reply's header is longer than 262144 bytes (256.0 KiB)", 256u << 10},
      {"a chunk, chunked", "/chunks/" + chunk, {Answer::endless_chunked, 200, piece},
       {"pull", "--game", "g", "--platform", "p", "--build", one_chunk.id, "--jobs", "1"},
       "the reply is longer than 1000 bytes, the chunk's length in the build's manifest", 1000},
      {"a manifest", "/manifests/" + missing, {Answer::endless, 200, piece},
       {"pull", "--game", "g", "--platform", "p", "--build", missing},
       "the reply is longer than 268435456 bytes (256.0 MiB), the most a manifest may be", 256u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Windows stops reading a head at WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE; Wine's WinHTTP
    // takes the option and reads on.
    if (e2e::client_under_test().windows() && c.answer.kind == Answer::endless_header) continue;
    FakeServer server({{c.path, c.answer}, {"/manifests/" + one_chunk.id, {Answer::fixed, 200, one_chunk.bytes}}});
    const fs::path dst = dir.path() / "dst";
    auto args = c.args;
    if (args.front() == "pull") args.push_back(e2e::client_under_test().path(dst));
    auto r = zelvo(server.url(), dir.path() / "home", args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(server.url() + ": " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // Once refused, not asked again: what went out is the limit and what the sockets held.
    EXPECT_LT(server.sent(), c.limit + (16u << 20));
    EXPECT_LT(peak_child_rss(), 512u << 20);
    EXPECT_FALSE(fs::exists(dst / "f.bin"));
  }
}

TEST(UntrustedServer, APathDeeperThan1024ComponentsIsRefusedBeforeAnythingIsWritten) {
  e2e::TempDir dir;
  struct Case {
    std::size_t depth;
    bool refused;
  };
  for (const auto [depth, refused] : {Case{1024, false}, Case{1025, true}, Case{32767, true}}) {
    SCOPED_TRACE(depth);
    std::string path;
    for (std::size_t i = 1; i < depth; ++i) path += "d/";
    path += "f";
    const Build b = build_of({{{path, {}}}});
    FakeServer server({{"/manifests/" + b.id, {Answer::fixed, 200, b.bytes}}});
    const fs::path dst = dir.path() / ("dst" + std::to_string(depth));
    fs::create_directories(dst);
    auto r = zelvo(server.url(), dir.path() / "home", {"pull", "--game", "g", "--platform", "p", "--build", b.id, e2e::client_under_test().path(dst)});
    if (refused) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "error: the build lists a path deeper than 1024 components: \"" + path.substr(0, 60) + "\"...\n");
      EXPECT_TRUE(fs::is_empty(dst));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(fs::is_regular_file(dst / path));
    }
  }
}

TEST(UntrustedServer, EveryServerTextIsPrintedWithItsControlsEscaped) {
  e2e::TempDir dir;
  const std::string id = core::ChunkHash::of(std::string("b")).to_hex();
  // ESC, BEL, CSI as a C1 character, a NEL, a right-to-left override: raw in the JSON where
  // JSON allows it, escaped where it does not.
  const std::string streams = R"([{"game":"g","name":"main\u001b]0;pwned\u0007","platform":"p","build_id":")" + id +
                              R"(","updated_at":0,"description":"\u00852J )" "\xc2\x9b" "2J \xe2\x80\xae" R"(exe.txt"}])";
  const std::string builds = R"([{"id":")" + id +
                             R"(","game":"g","platform":"p","version":"1\u001b[31m","rev":null,"config":null,)"
                             R"("size":1,"files":1,"chunks":1,"uploaded_by":"ana)" "\xe2\x80\xae" R"(","created_at":0,)"
                             R"("broken":false,"pinned":false,"note":"\u001b]2;t\u0007 )" "\xc2\x9b" R"("}])";
  const Build twice = build_of({{{"\xe2\x80\xae" "gpj.exe", {}}, {"\xe2\x80\xae" "gpj.exe", {}}}});
  FakeServer server({
      {"/streams", {Answer::fixed, 200, streams}},
      {"/builds", {Answer::fixed, 200, builds}},
      {"/streams/main", {Answer::fixed, 404, "no stream \x1b[2J\xe2\x80\xae" "main\x07\nsecond line"}},
      {"/whoami", {Answer::fixed, 200, R"({"name":"ana\u001b]0;root\u0007)" "\xc2\x85" R"("})"}},
      {"/manifests/" + twice.id, {Answer::fixed, 200, twice.bytes}},
  });
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // in standard output, or error for a failure
  };
  // The login below leaves the Windows client's settings in the run's prefix.
  std::optional<e2e::RemovedSettings> cleanup;
  if (e2e::client_under_test().windows()) cleanup.emplace(e2e::windows_settings_file());
  const Case cases[] = {
      {{"streams"}, "main\\x1b]0;pwned\\x07"},
      {{"streams"}, "\\u00852J \\u009b2J \\u202eexe.txt\n"},
      {{"builds"}, "1\\x1b[31m"},
      {{"builds"}, "ana\\u202e"},
      {{"login", "--token", "tok"}, "logged in to " + server.url() + " as ana\\x1b]0;root\\x07\\u0085\n"},
      {{"pull", "--game", "g", "--platform", "p", "--stream", "main", e2e::client_under_test().path(dir.path() / "a")},
       "error: reading stream main: HTTP 404: no stream \\x1b[2J\\u202emain\\x07\n"},
      {{"pull", "--game", "g", "--platform", "p", "--build", twice.id, e2e::client_under_test().path(dir.path() / "b")},
       // Refused as a name no client writes; the path in the message is quoted, override escaped.
       "unsafe path in manifest: \"\\u{202e}gpj.exe\"\n"},
  };
  auto check_raw = [](const std::string& text) {
    for (const char* raw : {"\x1b", "\x07", "\xc2\x85", "\xc2\x9b", "\xe2\x80\xae"})
      EXPECT_EQ(text.find(raw), std::string::npos) << core::quote(raw) << " raw in " << text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = zelvo(server.url(), dir.path() / "home", c.args);
    const std::string& shown = r.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << r.out << r.err;
    check_raw(r.out + r.err);
  }
  // The JSON records are escaped the JSON way: still the server's values.
  for (const auto& [what, body] : {std::pair{"streams", streams}, std::pair{"builds", builds}}) {
    auto r = zelvo(server.url(), dir.path() / "home", {what, "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    check_raw(r.out);
    EXPECT_EQ(boost::json::parse(r.out), boost::json::parse(body)) << r.out;
  }
}

}  // namespace
