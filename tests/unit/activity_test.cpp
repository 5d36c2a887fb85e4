// The activity log, the webhook request and the vocabulary of both.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/content/local_store.hpp"
#include "server/activity/texts.hpp"
#include "server/app.hpp"
#include "server/db/events.hpp"
#include "server/db/pool.hpp"
#include "server/activity/webhook.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The UTF-8 bytes of the three characters the messages use, spelled out independently.
const std::string kPackage = "\xF0\x9F\x93\xA6";  // U+1F4E6
const std::string kTwisted = "\xF0\x9F\x94\x80";  // U+1F500
const std::string kArrow = "\xE2\x86\x92";        // U+2192

// What Receiver parsed: the request line without its CR, the headers and the body.
struct Request {
  std::string start_line;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Returns a socket listening on a free port of 127.0.0.1 and sets port to it.
int listen_loopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // These are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
  // value. A failure is recorded and the test goes on.
  EXPECT_GE(fd, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  port = ntohs(a.sin_port);
  return fd;
}

// A one-shot HTTP receiver on 127.0.0.1: accepts one connection, reads one request and
// answers it with the given status.
class Receiver {
 public:
  // The thread starts here so that a request can arrive at any time before take().
  explicit Receiver(int status) : status_(status) {
    fd_ = listen_loopback(4, port_);
    thread_ = std::thread([this] { serve_one(); });
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

  // Stops waiting for a connection and returns the request, if one arrived.
  std::optional<Request> take() {
    stop();
    return std::move(got_);
  }

 private:
  void stop() {
    // After the first call the thread is no longer joinable, so take() followed by the destructor
    // closes the socket only once.
    if (!thread_.joinable()) return;
    // Wakes a thread still blocked in accept().
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

  void serve_one() {
    // A failed accept, such as the one shutdown causes in stop(), leaves got_ empty.
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    char buf[4096];
    for (;;) {
      // Stops once the head, the blank line and Content-Length bytes of body are in. E.g. head_end
      // 100 and length 20 need 100 + 4 + 20 = 124 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      ssize_t n = read(conn, buf, sizeof buf);
      // End of stream or an error also ends the loop, keeping whatever part of the body arrived.
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // The head is parsed once, at the first read that holds CRLFCRLF.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        got_ = parse_head(data.substr(0, head_end));
        auto cl = got_->headers.find("content-length");
        // Without Content-Length no body is awaited.
        want = cl == got_->headers.end() ? 0 : std::stoul(cl->second);
      }
    }
    // got_ is set only once head_end is found, so head_end is valid here.
    if (got_) got_->body = data.substr(head_end + 4);
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
  }

  static Request parse_head(const std::string& head) {
    Request r;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    // getline splits at LF only, so the character dropped is the CR of the request line.
    r.start_line = line.substr(0, line.size() - 1);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The value starts at the first non-space after the colon.
      r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    return r;
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::optional<Request> got_;
};

// Redirects fd 2 into a file until finish().
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    // Flushing first sends text buffered before the capture to the real stderr rather than into
    // the file.
    std::fflush(stderr);
    // saved_ keeps the original fd 2 so finish() can put it back.
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // From here on fd 2 refers to the file, so the opened fd is no longer needed.
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { finish(); }

  // Restores fd 2 and returns what was written meanwhile.
  std::string finish() {
    // finish() may run twice, once by the test and once from the destructor. Only the first call
    // restores fd 2, and each call reads the file again.
    if (saved_ >= 0) {
      // Text still in stdio's buffer is flushed into the file before fd 2 is switched back.
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "activity_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<server::App> make_app(server::BlockingPool& pool,
                                        std::optional<std::string> webhook) {
    auto store = server::disk::LocalStore::open(root_ / "store");
    EXPECT_TRUE(store.has_value());
    // A Location without a URL is the SQLite one under root_/store, here with a pool of one
    // connection.
    auto conn = db::Pool::open(db::Location{root_ / "store", std::nullopt}, 1);
    EXPECT_TRUE(conn.has_value()) << conn.error().message;
    return std::make_unique<server::App>(std::make_unique<server::LocalContentStore>(std::move(*store)), std::nullopt, std::move(webhook),
                                         server::GcOptions{}, std::move(*conn), false, pool);
  }

  // Sends one notification and returns once every pool job has finished, with what the
  // process wrote to stderr meanwhile.
  std::string notify_and_wait(std::optional<std::string> webhook, std::string text) {
    // The capture is made before the inner block, so it outlasts the pool's destructor and catches
    // anything the request prints.
    StderrCapture err(root_ / "stderr");
    {
      server::BlockingPool pool;
      // app is declared after pool, so it is destroyed before the pool's destructor waits for the
      // jobs.
      auto app = make_app(pool, std::move(webhook));
      app->notify(std::move(text));
    }  // the pool's destructor waits for the request to finish
    return err.finish();
  }

  fs::path root_;
};

TEST_F(Activity, WebhookPostsBothMembersAsCompactJson) {
  Receiver rx(200);
  // The text holds a quote, a backslash and a non-ASCII letter to exercise JSON escaping.
  const std::string text = kPackage + " say \"hi\" \\ n\xC3\xA9";  // é
  const std::string err = notify_and_wait(rx.url(), text);
  auto req = rx.take();
  ASSERT_TRUE(req.has_value()) << "no request arrived";

  EXPECT_EQ(req->start_line, "POST /hook HTTP/1.1");
  EXPECT_EQ(req->headers.count("content-type"), 1u);
  EXPECT_EQ(req->headers.find("content-type")->second, "application/json");
  // Quote and backslash are escaped, while the emoji and é stay as raw UTF-8 bytes.
  const std::string escaped = kPackage + R"( say \"hi\" \\ n)" + "\xC3\xA9";
  EXPECT_EQ(req->body, "{\"content\":\"" + escaped + "\",\"text\":\"" + escaped + "\"}");
  // Content-Length must match the body's byte count, not its character count.
  EXPECT_EQ(req->headers.find("content-length")->second, std::to_string(req->body.size()));
  // A successful delivery prints nothing.
  EXPECT_EQ(err, "");
}

TEST_F(Activity, FailedWebhookPrintsOneLine) {
  int closed_port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 gets a port from the kernel. The socket never listens and is closed at once,
    // so connecting to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed_port = ntohs(a.sin_port);
    close(fd);
  }
  // Receiver answers only one request, which the first case uses.
  Receiver rx(500);
  const struct {
    const char* what;
    std::string url;
    std::string mentions;
  } cases[] = {
      {"status 500", rx.url(), "500"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port) + "/hook",
       std::to_string(closed_port)},
  };
  for (const auto& tc : cases) {
    const std::string err = notify_and_wait(tc.url, "hello");
    EXPECT_THAT(err, StartsWith("webhook: ")) << tc.what;
    EXPECT_THAT(err, HasSubstr(tc.mentions)) << tc.what;
    // The only newline is the last byte, so each failure prints exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << tc.what << ": " << err;
  }
  // The 500 receiver did get the request, so the first failure came from its reply and not from
  // the connection.
  EXPECT_TRUE(rx.take().has_value());
}

TEST_F(Activity, NoWebhookSendsNothing) {
  StderrCapture err(root_ / "stderr");
  server::BlockingPool pool;
  auto app = make_app(pool, std::nullopt);
  app->notify("hello");
  // Without a webhook URL, post refuses the message.
  EXPECT_FALSE(app->webhook_client.post("hello"));
  // notify without a webhook started no pool thread.
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(err.finish(), "");
}

// A receiver that never answers: it listens but never accepts, so every connection waits in
// its backlog until the socket is closed.
class StalledReceiver {
 public:
  // The backlog of 16 lets all six test connections finish the handshake and wait, so the client
  // blocks on the reply instead of failing to connect.
  StalledReceiver() {
    fd_ = listen_loopback(16, port_);
  }
  StalledReceiver(const StalledReceiver&) = delete;
  StalledReceiver& operator=(const StalledReceiver&) = delete;
  ~StalledReceiver() { release(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Closes the socket: the waiting connections are reset.
  void release() {
    // Closing resets the pending connections; fd_ = -1 makes a second call do nothing.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Activity, FullWebhookQueueDropsWithOneLineEach) {
  StalledReceiver rx;
  StderrCapture err(root_ / "stderr");
  std::vector<bool> queued;
  {
    // One worker, held by the first message; room for two more.
    server::WebhookClient client(rx.url(), 2, 1);
    // All six are posted at once while the worker is stuck on its first message, so later posts
    // find the queue full.
    for (int i = 0; i < 6; ++i) queued.push_back(client.post("message " + std::to_string(i)));
    // Closing before the client's destructor resets the stalled connection, so the destructor does
    // not wait on a reply that would never come.
    rx.release();
  }  // the destructor posts what is left, which now fails at once
  const std::string text = err.finish();
  ASSERT_EQ(queued.size(), 6u);
  // The queue holds two whatever the worker has taken; four more can never fit in it.
  EXPECT_TRUE(queued[0] && queued[1]);
  // Message 2 fits only if the worker has already taken message 0, so it goes unchecked. At most
  // three can be held, so 3 to 5 never fit.
  EXPECT_FALSE(queued[3] || queued[4] || queued[5]);
  const auto dropped = static_cast<std::size_t>(std::count(queued.begin(), queued.end(), false));
  std::size_t full = 0;
  // ++at resumes the search one byte past each match, so every "queue full" line is counted once.
  for (std::size_t at = 0; (at = text.find("webhook: queue full\n", at)) != std::string::npos; ++at) ++full;
  // One line per dropped message: three if message 2 got in, four if it did not.
  EXPECT_EQ(full, dropped) << text;
}

TEST_F(Activity, LogWritesTheEventAndDropsErrors) {
  server::BlockingPool pool;
  auto app = make_app(pool, std::nullopt);
  app->log_now("ana", "push", "g", "pushed 1.2 (1.5 KiB, 3 files) for win");
  app->log_now("bo", "login", std::nullopt, "logged in via Perforce");

  auto events = app->db.with([](db::Connection& c) { return db::recent_events(c, {}, 10); });
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->size(), 2u);
  // Events come newest first, so bo, logged last, is at index 0. The time is copied from the
  // result because it cannot be known ahead.
  EXPECT_EQ((*events)[0], (db::Event{(*events)[0].at, "bo", "login", std::nullopt,
                                     "logged in via Perforce"}));
  EXPECT_EQ((*events)[1], (db::Event{(*events)[1].at, "ana", "push", "g",
                                     "pushed 1.2 (1.5 KiB, 3 files) for win"}));

  // A failed write is neither returned nor printed, and leaves the lock free.
  ASSERT_TRUE(app->db.with([](db::Connection& c) { return c.exec("DROP TABLE events"); }));
  StderrCapture err(root_ / "stderr");
  app->log_now("ana", "push", "g", "lost");
  EXPECT_EQ(err.finish(), "");
  // A later statement still runs, so the failed write did not keep the connection locked.
  EXPECT_TRUE(app->db.with([](db::Connection& c) { return c.exec("SELECT 1"); }));
}

TEST_F(Activity, Vocabulary) {
  // ChunkHash::of gives a fixed id, and the expected texts are built from its hex form.
  const auto id = core::ChunkHash::of(std::string_view("build"));
  const std::string hex = id.to_hex();
  // Sizes of 1024 bytes or more are shown in KiB, e.g. 1536 / 1024 gives 1.5 KiB, while 1023 stays
  // in bytes. A stream without a tag shows the first 10 hex digits of its id. flag_detail leaves
  // out each flag given as nullopt. In webhook text, &, < and > become entities, and an existing
  // &amp; is escaped again.
  const struct {
    std::string got, want;
  } cases[] = {
      {server::push_label("1.2"), "1.2"},
      {server::push_label(std::nullopt), "untagged"},
      {server::push_detail("1.2", 1536, 3, "win"), "pushed 1.2 (1.5 KiB, 3 files) for win"},
      {server::push_message("ana", "g", "win", "untagged", 1023),
       kPackage + " ana pushed g/win untagged (1023 B)"},
      {server::fetch_detail(id), "fetched " + hex},
      {server::stream_label("2.0", id), "2.0"},
      {server::stream_label(std::nullopt, id), hex.substr(0, 10)},
      {server::stream_detail("main", "win", id), "main/win -> " + hex},
      {server::stream_message("ana", "g", "main", "win", "2.0"),
       kTwisted + " ana advanced g/main/win " + kArrow + " 2.0"},
      {server::describe_detail("main"), "described main"},
      {server::stream_removed_detail("main", "win"), "removed main/win"},
      {server::flag_detail(id, false, true, true), hex + ": ok, pinned, note"},
      {server::flag_detail(id, true, false, false), hex + ": broken, unpinned"},
      {server::flag_detail(id, std::nullopt, std::nullopt, true), hex + ": note"},
      {server::flag_detail(id, std::nullopt, std::nullopt, false), hex + ": "},
      {server::admin_flag_detail(id, "pin"), hex + ": pin"},
      {server::token_created_detail("ana", true), "created an admin token for ana"},
      {server::token_created_detail("ana", false), "created a normal token for ana"},
      {server::token_revoked_detail("ana"), "revoked all tokens of ana"},
      {server::gc_detail(2, 5, 1536), "removed 2 builds, 5 chunks (1.5 KiB)"},
      {server::webhook_body("a\"b"), R"({"content":"a\"b","text":"a\"b"})"},
      // Slack markup in a name stays text: no ping, no link.
      {server::webhook_body("<!channel> & <https://x|y> ->"),
       R"({"content":"&lt;!channel&gt; &amp; &lt;https://x|y&gt; -&gt;","text":"&lt;!channel&gt; &amp; &lt;https://x|y&gt; -&gt;"})"},
      {server::escape_chat_text("&amp;"), "&amp;amp;"},
  };
  // Each case compares a built text with the expected text.
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
}

}  // namespace
