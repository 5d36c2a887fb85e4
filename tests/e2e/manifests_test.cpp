// Pushing and pulling whole builds: chunks, manifest upload and registration, events,
// webhook messages, and the manifest download.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/manifest.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"
#include "webhook_receiver.hpp"

namespace {

namespace fs = std::filesystem;

std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

// A small build: files made of chunks, some shared between files.
struct Build {
  std::vector<std::string> chunks;
  core::Manifest manifest;
  std::string bytes;
  core::ChunkHash id;
  std::uint64_t size = 0;
};

Build make_build(const std::string& seed, int files) {
  Build b;
  for (int f = 0; f < files; ++f) {
    core::FileEntry e;
    e.path = "data/file" + std::to_string(f) + ".pak";
    for (int c = 0; c < 2; ++c) {
      // The second chunk of every file is the same, to exercise the distinct count.
      std::string data = c == 1 ? seed + "-shared" : seed + "-" + std::to_string(f) + std::string(1000 + f, 'x');
      e.chunks.push_back({core::ChunkHash::of(data), static_cast<std::uint32_t>(data.size())});
      b.size += data.size();
      b.chunks.push_back(data);
    }
    b.manifest.files.push_back(e);
  }
  b.bytes = core::to_bytes(b.manifest);
  b.id = core::ChunkHash::of(b.bytes);
  return b;
}

class Manifests : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    // The daily sweep would add its own event at start-up; these tests count events exactly.
    args.push_back("--no-gc");
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    server.emplace(root, std::move(args));
  }
  void push_chunks(const Build& b) {
    std::string have;
    for (const auto& c : b.chunks) have += raw16(core::ChunkHash::of(c));
    auto missing = server->authed(token, "POST", "/have", have);
    ASSERT_EQ(missing.status, 200u);
    for (const auto& c : b.chunks) {
      auto h = core::ChunkHash::of(c);
      if (missing.body.find(raw16(h)) == std::string::npos) continue;
      ASSERT_EQ(server->authed(token, "PUT", "/chunks/" + h.to_hex(), c).status, 200u);
    }
  }
  // A whole push in the client's order: /have, the missing chunks, then the manifest.
  e2e::HttpReply put(const Build& b, const std::string& query) {
    push_chunks(b);
    return put_manifest_only(b, query);
  }
  e2e::HttpReply put_manifest_only(const Build& b, const std::string& query) {
    return server->authed(token, "PUT", "/manifests/" + b.id.to_hex() + "?" + query, b.bytes);
  }
  std::vector<std::vector<std::string>> events() {
    return e2e::sql_rows(root, "SELECT who, action, coalesce(game, 'NULL'), detail FROM events ORDER BY seq");
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Manifests, PushThenPullWithEventAndWebhook) {
  e2e::WebhookReceiver hook;
  start({"--webhook", hook.url()});
  Build b = make_build("a", 3);
  push_chunks(b);
  auto r = put(b, "game=g&platform=win&version=1.2&rev=r1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "");

  const std::string size = core::fmt_bytes(b.size);
  EXPECT_EQ(events(), (std::vector<std::vector<std::string>>{
                          {"ana", "push", "g", "pushed 1.2 (" + size + ", 3 files) for win"}}));
  auto row = e2e::sql_rows(root, "SELECT game, platform, version, rev, config, size, files, chunks, uploaded_by "
                                 "FROM builds WHERE id = x'" + b.id.to_hex() + "'");
  EXPECT_EQ(row, (std::vector<std::vector<std::string>>{
                     {"g", "win", "1.2", "r1", "NULL", std::to_string(b.size), "3", "4", "ana"}}));

  auto got = hook.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string text = "\xF0\x9F\x93\xA6 ana pushed g/win 1.2 (" + size + ")";
  EXPECT_EQ(got[0].body, "{\"content\":\"" + text + "\",\"text\":\"" + text + "\"}");
  EXPECT_TRUE(got[0].head.starts_with("POST /hook HTTP/1.1\r\n")) << got[0].head;
  EXPECT_NE(got[0].head.find("\r\ncontent-type: application/json"), std::string::npos) << got[0].head;

  // Pull: manifest, then every chunk, verified by the server on the way out.
  auto m = server->authed(token, "GET", "/manifests/" + b.id.to_hex());
  ASSERT_EQ(m.status, 200u);
  EXPECT_EQ(m.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(m.body == b.bytes);
  auto pulled = core::from_bytes(m.body);
  ASSERT_TRUE(pulled.has_value());
  for (const auto& f : pulled->files)
    for (const auto& c : f.chunks) EXPECT_EQ(server->authed(token, "GET", "/chunks/" + c.hash.to_hex()).status, 200u);
  EXPECT_EQ(events().back(), (std::vector<std::string>{"ana", "fetch", "g", "fetched " + b.id.to_hex()}));

  // The same build again, with other metadata: nothing changes, nothing is announced.
  ASSERT_EQ(put(b, "game=g&platform=win&version=9.9").status, 200u);
  EXPECT_EQ(e2e::sql_rows(root, "SELECT version FROM builds"), (std::vector<std::vector<std::string>>{{"1.2"}}));
  EXPECT_EQ(events().size(), 2u);
  // A second, untagged build is announced; it must be the only other request received.
  Build c = make_build("c", 1);
  ASSERT_EQ(put(c, "game=g&platform=win").status, 200u);
  got = hook.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].body.find(" ana pushed g/win untagged ("), std::string::npos) << got[1].body;
}

TEST_F(Manifests, VersionClashAndUntagged) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  start();
  Build a = make_build("a", 1), b = make_build("b", 2), c = make_build("c", 1);
  ASSERT_EQ(put(a, "game=g&platform=win&version=1.0").status, 200u);
  auto clash = put(b, "game=g&platform=win&version=1.0");
  EXPECT_EQ(clash.status, 409u);
  EXPECT_EQ(clash.body, "version \"1.0\" for g/win already names a different build");
  EXPECT_TRUE(fs::exists(root / "manifests" / b.id.to_hex()));  // stored, unregistered
  // The same label on another platform is a different build line.
  EXPECT_EQ(put(b, "game=g&platform=mac&version=1.0").status, 200u);
  // Untagged builds never clash.
  EXPECT_EQ(put(c, "game=g&platform=win").status, 200u);
  EXPECT_EQ(put(make_build("d", 1), "game=g&platform=win").status, 200u);
  EXPECT_EQ(events()[2][3], "pushed untagged (" + core::fmt_bytes(c.size) + ", 1 files) for win");
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds")[0][0], "4");
}

TEST_F(Manifests, RejectedUploadsRegisterNothing) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  start();
  Build good = make_build("a", 1);
  core::Manifest unsafe;
  unsafe.files.push_back({"../escape", {}});
  const std::string unsafe_bytes = core::to_bytes(unsafe);
  auto encoded = [](std::vector<std::string> paths) {
    core::Manifest m;
    for (auto& p : paths) m.files.push_back({std::move(p), {}});
    return core::to_bytes(m);
  };
  const std::string twice = encoded({"bin/game", "bin/game"});
  const std::string file_and_folder = encoded({"data", "data.pak", "data/level1.pak"});
  const std::string control = encoded({"bell\a.txt"});
  const std::string not_manifest = "zzzz\0\0\0\0";
  const std::string truncated = good.bytes.substr(0, good.bytes.size() - 3);
  struct Case {
    std::string id;
    std::string query;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {good.id.to_hex(), "game=g&platform=win", good.bytes + "x", 400,
       "manifest body does not hash to " + good.id.to_hex()},
      {core::ChunkHash::of(not_manifest).to_hex(), "game=g&platform=win", not_manifest, 400, "not a zelvo manifest"},
      {core::ChunkHash::of(truncated).to_hex(), "game=g&platform=win", truncated, 400, "truncated manifest"},
      {core::ChunkHash::of(unsafe_bytes).to_hex(), "game=g&platform=win", unsafe_bytes, 400,
       "unsafe path in manifest: \"../escape\""},
      {core::ChunkHash::of(twice).to_hex(), "game=g&platform=win", twice, 400,
       "duplicate path in manifest: \"bin/game\""},
      {core::ChunkHash::of(file_and_folder).to_hex(), "game=g&platform=win", file_and_folder, 400,
       "path is both a file and a folder in manifest: \"data\""},
      {core::ChunkHash::of(control).to_hex(), "game=g&platform=win", control, 400,
       "unsafe path in manifest: \"bell\\u{7}.txt\""},
      {good.id.to_hex(), "game=" + std::string(65, 'g') + "&platform=win", good.bytes, 400,
       "game: [A-Za-z0-9._-], 1-64 chars"},
      {good.id.to_hex(), "game=g&platform=win&rev=a+b", good.bytes, 400, "rev: [A-Za-z0-9._-], 1-64 chars"},
      {good.id.to_hex(), "game=g&platform=w%2Fin", good.bytes, 400, "platform: [A-Za-z0-9._-], 1-64 chars"},
      {good.id.to_hex(), "game=g", good.bytes, 400, "Failed to deserialize query string: missing field `platform`"},
      {good.id.to_hex(), "game=g&game=h&platform=win", good.bytes, 400,
       "Failed to deserialize query string: duplicate field `game`"},
      {"abc", "game=g&platform=win", good.bytes, 400, "bad hash \"abc\": expected 32 hex chars, got 3"},
  };
  for (const auto& c : cases) {
    auto r = server->authed(token, "PUT", "/manifests/" + c.id + "?" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds")[0][0], "0");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::is_empty(root / "manifests"));
}

TEST_F(Manifests, BuildWithChunksNotStoredIsRefused) {
  start();
  Build b = make_build("m", 2);  // four references, three distinct chunks
  auto none = put_manifest_only(b, "game=g&platform=win");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, "missing chunks: 3, first " + core::ChunkHash::of(b.chunks[0]).to_hex());
  // With the first file's chunks stored, the first missing one is the second file's own.
  for (int i : {0, 1}) ASSERT_EQ(server->authed(token, "PUT", "/chunks/" + core::ChunkHash::of(b.chunks[i]).to_hex(), b.chunks[i]).status, 200u);
  auto one = put_manifest_only(b, "game=g&platform=win");
  EXPECT_EQ(one.status, 400u);
  EXPECT_EQ(one.body, "missing chunks: 1, first " + core::ChunkHash::of(b.chunks[2]).to_hex());
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds")[0][0], "0");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(put(b, "game=g&platform=win").status, 200u);
}

TEST_F(Manifests, DownloadOfUnknownAndUnregistered) {
  start();
  const auto unknown = core::ChunkHash::of("never uploaded");
  auto nf = server->authed(token, "GET", "/manifests/" + unknown.to_hex());
  EXPECT_EQ(nf.status, 404u);
  EXPECT_TRUE(nf.body.starts_with("manifest " + unknown.to_hex() + ": manifest " + unknown.to_hex() + ": "))
      << nf.body;
  EXPECT_TRUE(events().empty());

  // Stored but not registered (its registration clashed): served, fetched without a game.
  Build a = make_build("a", 1), b = make_build("b", 1);
  ASSERT_EQ(put(a, "game=g&platform=win&version=1").status, 200u);
  ASSERT_EQ(put(b, "game=g&platform=win&version=1").status, 409u);
  auto m = server->authed(token, "GET", "/manifests/" + b.id.to_hex());
  EXPECT_EQ(m.status, 200u);
  EXPECT_EQ(events().back(), (std::vector<std::string>{"ana", "fetch", "NULL", "fetched " + b.id.to_hex()}));
}

// A download is the stored file itself, sent only while it still hashes to its id; damage is
// the server's fault (500, as for a chunk), not a missing build.
TEST_F(Manifests, DownloadSendsTheStoredFileWhileItMatchesItsId) {
  if (e2e::on_object_store()) GTEST_SKIP() << "looks at the store directory";
  start();
  Build small = make_build("s", 2);
  Build large;  // well past what is read into memory: sent from the file
  core::FileEntry f{"big.pak", {}};
  // 5000 references to 100 chunks: the upload needs every one of them stored.
  for (int i = 0; i < 100; ++i) large.chunks.push_back("chunk " + std::to_string(i));
  for (int i = 0; i < 5000; ++i) {
    const std::string& c = large.chunks[static_cast<std::size_t>(i % 100)];
    f.chunks.push_back({core::ChunkHash::of(c), static_cast<std::uint32_t>(c.size())});
  }
  large.manifest.files.push_back(f);
  large.bytes = core::to_bytes(large.manifest);
  large.id = core::ChunkHash::of(large.bytes);
  ASSERT_GT(large.bytes.size(), 64u * 1024);

  for (const Build* b : {&small, &large}) {
    SCOPED_TRACE(b->bytes.size());
    ASSERT_EQ(put(*b, "game=g&platform=win").status, 200u);
    const std::string target = "/manifests/" + b->id.to_hex();
    auto got = server->authed(token, "GET", target);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_EQ(got.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(got.body == b->bytes);
    const auto fetched = events().size();
    EXPECT_EQ(events().back(), (std::vector<std::string>{"ana", "fetch", "g", "fetched " + b->id.to_hex()}));

    // One byte changed on disk: refused, and no fetch recorded.
    const fs::path file = root / "manifests" / b->id.to_hex();
    std::string altered = b->bytes;
    altered.back() ^= 1;
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << altered;
    auto corrupt = server->authed(token, "GET", target);
    EXPECT_EQ(corrupt.status, 500u);
    EXPECT_EQ(corrupt.body, "manifest " + b->id.to_hex() + ": corrupt manifest " + file.string());
    EXPECT_EQ(events().size(), fetched);
  }
}

TEST_F(Manifests, FailingWebhookIsReportedOnStderrOnly) {
  e2e::WebhookReceiver hook(500);
  start({"--webhook", hook.url()});
  ASSERT_EQ(put(make_build("a", 1), "game=g&platform=win").status, 200u);
  ASSERT_EQ(hook.wait_for(1).size(), 1u);
  // The failure line is written after the reply arrives at the receiver.
  std::string err;
  for (int i = 0; i < 200 && err.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    err = server->err();
  }
  EXPECT_TRUE(err.starts_with("webhook: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// A webhook that takes connections but never answers: it listens and never accepts, so every
// connection waits in its backlog until the socket closes.
class StalledWebhook {
 public:
  StalledWebhook() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stalled webhook: bind failed");
    port_ = ntohs(a.sin_port);
  }
  StalledWebhook(const StalledWebhook&) = delete;
  StalledWebhook& operator=(const StalledWebhook&) = delete;
  ~StalledWebhook() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(Manifests, StalledWebhookNeverHoldsAPush) {
  StalledWebhook hook;
  start({"--webhook", hook.url()});
  // More new builds than the blocking pool has threads (512) and than the webhook's queue
  // holds (1,000 waiting), each announced while the receiver holds every connection.
  constexpr int kPushes = 1010, kClients = 4;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = c; i < kPushes; i += kClients)
        if (put(make_build("p" + std::to_string(i), 1), "game=g&platform=win").status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kPushes);
  EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM builds"), std::vector<std::string>{std::to_string(kPushes)});
  EXPECT_NE(server->err().find("webhook: queue full\n"), std::string::npos) << server->err().substr(0, 500);
}

TEST_F(Manifests, WebhookTextKeepsChatMarkupAsText) {
  e2e::WebhookReceiver hook;
  start({"--webhook", hook.url()});
  // A token's name is free text: it must not ping a channel or make a link.
  const std::string sly = e2e::create_token(root, "<!channel> & <https://x|y>");
  Build b = make_build("a", 1);
  push_chunks(b);
  ASSERT_EQ(server->authed(sly, "PUT", "/manifests/" + b.id.to_hex() + "?game=g&platform=win", b.bytes).status, 200u);
  auto got = hook.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string text = "\xF0\x9F\x93\xA6 &lt;!channel&gt; &amp; &lt;https://x|y&gt; pushed g/win untagged (" +
                           core::fmt_bytes(b.size) + ")";
  EXPECT_EQ(got[0].body, "{\"content\":\"" + text + "\",\"text\":\"" + text + "\"}");
  // The event log keeps the name as it is.
  EXPECT_EQ(events().back()[0], "<!channel> & <https://x|y>");
}
}  // namespace
