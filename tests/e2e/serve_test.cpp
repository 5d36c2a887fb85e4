// The serving frame end to end: start-up, routing, token checks and chunk transfer.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "admin_session.hpp"
#include "engine.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    server.emplace(root);
  }
  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<e2e::ServerProcess> server;
};

TEST_F(Serve, StartsAndAnswersHealthAndWhoami) {
  // The first line; the daily sweep may have printed its summary after it.
  const std::string out = server->out();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "serving " + root.string() + " on http://127.0.0.1:" + std::to_string(server->port()) + "\n");
  for (auto d : {"objects", "manifests", "tmp"}) EXPECT_TRUE(fs::is_directory(root / d)) << d;

  auto health = server->request("GET", "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");

  auto who = server->authed(token, "GET", "/whoami");
  EXPECT_EQ(who.status, 200u);
  EXPECT_EQ(who.body, R"({"name":"ana","role":"push","games":null})");
  EXPECT_EQ(who.header("content-type"), "application/json");

  auto head = server->authed(token, "HEAD", "/whoami");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "41");
}

TEST_F(Serve, TokenCheck) {
  std::string expired = e2e::create_token(root, "old");
  std::string revoked = e2e::create_token(root, "gone");
  e2e::sql_exec(root, "UPDATE tokens SET expires_at = unixepoch() WHERE name = 'old';"
            "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'gone'");
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt,          "bearer " + token, "Bearer" + token, "Bearer  " + token,
      "Bearer " + expired,   "Bearer " + revoked, "Token " + token, "Bearer " + token + "\xc3\xa9",
  };
  for (const auto& h : refused) {
    std::map<std::string, std::string> headers;
    if (h) headers["Authorization"] = *h;
    auto r = server->request("GET", "/whoami", "", headers);
    EXPECT_EQ(r.status, 401u) << h.value_or("(none)");
    EXPECT_EQ(r.body, "missing or invalid token");
  }
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
}

// Token lookups are cached; a revocation made in another process must still refuse the very
// next request. A SQLite server sees every commit to the file at once; a PostgreSQL server
// hears of it by notification, so there the next requests may take a moment, but far less
// than the second for which it would trust an entry without being told.
TEST_F(Serve, RevocationInAnotherProcessRefusesTheNextRequest) {
  using namespace std::chrono_literals;
  const std::string ben = e2e::create_token(root, "ben");
  auto refused_soon = [&](const std::string& t) {
    auto r = server->authed(t, "GET", "/whoami");
    for (auto until = std::chrono::steady_clock::now() + 500ms;
         e2e::on_postgres() && r.status == 200 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      r = server->authed(t, "GET", "/whoami");
    }
    return r;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> revocations = {
      {token, [&] { ASSERT_EQ(e2e::run_command({"--root", root.string(), "token", "revoke", "ana"}).exit_code, 0); }},
      {ben, [&] { e2e::sql_exec(root, "UPDATE tokens SET revoked_at = unixepoch() WHERE name = 'ben'"); }},
  };
  for (const auto& [t, revoke] : revocations) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(server->authed(t, "GET", "/whoami").status, 200u);
    revoke();
    auto r = refused_soon(t);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "missing or invalid token");
  }
}

TEST_F(Serve, ATokenTrustedFromTheCacheStillExpires) {
  e2e::sql_exec(root, "UPDATE tokens SET expires_at = unixepoch() + 2 WHERE name = 'ana'");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 401u);
}

TEST_F(Serve, DatabaseFailureDuringTheTokenCheckIsTheServers) {
  const std::string other = e2e::create_token(root, "ben");
  ASSERT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
  // Not the client's bad token: a 401 here would log every user out while the database is sick.
  // (A token not looked up before: PostgreSQL's servers hear of row changes, not of a table
  // dropped under them.)
  e2e::sql_exec(root, "DROP TABLE tokens");
  auto r = server->authed(other, "GET", "/whoami");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, e2e::no_table("tokens"));
}

TEST_F(Serve, Routing) {
  for (bool with_token : {false, true}) {
    auto r = with_token ? server->authed(token, "GET", "/") : server->request("GET", "/");
    EXPECT_EQ(r.status, 303u);
    EXPECT_EQ(r.header("location"), "/admin/login");
  }
  EXPECT_EQ(server->request("GET", "/whoami/").status, 303u);
  EXPECT_EQ(server->request("DELETE", "/whoami").status, 401u);
  auto del = server->authed(token, "DELETE", "/whoami");
  EXPECT_EQ(del.status, 405u);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");
  auto post = server->request("POST", "/healthz");
  EXPECT_EQ(post.status, 405u);
  EXPECT_TRUE(post.has_header("allow"));

  // A signed-in admin's cookie turns the unknown-path redirect into a plain 404.
  std::string admin = e2e::create_token(root, "boss", true);
  auto nf = server->request("GET", "/nowhere", "", e2e::admin_sign_in(*server, admin).cookie());
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "");
  EXPECT_EQ(server->request("GET", "/nowhere", "", {{"Cookie", "zelvo_admin=" + admin}}).status, 303u);
  EXPECT_EQ(server->request("GET", "/nowhere", "", {{"Cookie", "zelvo_admin=" + token}}).status, 303u);
}

TEST_F(Serve, OversizedBodyIsRefusedFromTheHeader) {
  auto send = [&](const std::string& auth) {
    return e2e::raw_exchange(server->port(), "POST /have HTTP/1.1\r\nHost: x\r\n" + auth +
                                                 "Content-Length: 268435457\r\n\r\n");
  };
  std::string with = send("Authorization: Bearer " + token + "\r\n");
  EXPECT_TRUE(with.starts_with("HTTP/1.1 413")) << with;
  EXPECT_NE(with.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  std::string without = send("");
  EXPECT_TRUE(without.starts_with("HTTP/1.1 401")) << without;
  // Outside the API the default 2 MiB limit applies... but only where a body is read.
  EXPECT_EQ(server->authed(token, "GET", "/healthz").status, 200u);
}

TEST_F(Serve, ChunkTransfer) {
  const std::string data(1 << 20, 'z');
  const auto h = core::ChunkHash::of(data);
  const auto missing = core::ChunkHash::of("not stored");

  auto put = server->authed(token, "PUT", "/chunks/" + h.to_hex(), data);
  EXPECT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(put.body, "");
  fs::path object = root / "objects" / h.to_hex().substr(0, 2) / h.to_hex().substr(2);
  ASSERT_TRUE(fs::exists(object));
  auto mtime = fs::last_write_time(object);
  // Again, with the hash in upper case: same object, left untouched.
  std::string upper = h.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(server->authed(token, "PUT", "/chunks/" + upper, data).status, 200u);
  EXPECT_EQ(fs::last_write_time(object), mtime);

  auto get = server->authed(token, "GET", "/chunks/" + upper);
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(get.body == data);
  // Out of the page cache (where the file system lets go of it), it is read from the disk.
  {
    int fd = ::open(object.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    EXPECT_TRUE(server->authed(token, "GET", "/chunks/" + h.to_hex()).body == data);
  }

  // have: stored, missing, missing again -> the missing hash twice.
  auto have = server->authed(token, "POST", "/have", raw16(h) + raw16(missing) + raw16(missing));
  EXPECT_EQ(have.status, 200u);
  EXPECT_TRUE(have.body == raw16(missing) + raw16(missing));
  EXPECT_EQ(server->authed(token, "POST", "/have", "").body, "");
  auto odd = server->authed(token, "POST", "/have", std::string(17, 'x'));
  EXPECT_EQ(odd.status, 400u);
  EXPECT_EQ(odd.body, "body must be concatenated 16-byte hashes");

  auto head = server->authed(token, "HEAD", "/chunks/" + h.to_hex());
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(head.body, "");

  // A chunked upload arrives whole, and the connection serves the next request.
  const std::string small = "chunked body";
  const auto hs = core::ChunkHash::of(small);
  std::string reply = e2e::raw_exchange(
      server->port(), "PUT /chunks/" + hs.to_hex() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n7\r\ned body\r\n0\r\n\r\n" +
                          "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find("\r\n\r\nok"), std::string::npos) << reply;
  EXPECT_EQ(server->authed(token, "GET", "/chunks/" + hs.to_hex()).body, small);

  // The empty chunk is storable.
  EXPECT_EQ(server->authed(token, "PUT", "/chunks/" + core::ChunkHash::of("").to_hex(), "").status, 200u);
}

TEST_F(Serve, ChunkErrors) {
  const auto h = core::ChunkHash::of("abc");
  auto mismatch = server->authed(token, "PUT", "/chunks/" + h.to_hex(), "abd");
  EXPECT_EQ(mismatch.status, 400u);
  EXPECT_EQ(mismatch.body, "chunk body does not hash to " + h.to_hex());
  EXPECT_FALSE(fs::exists(root / "objects" / h.to_hex().substr(0, 2) / h.to_hex().substr(2)));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));

  struct Case {
    std::string segment;
    std::string body;
  };
  const Case bad[] = {
      {std::string(31, 'a'), "bad hash \"" + std::string(31, 'a') + "\": expected 32 hex chars, got 31"},
      {"zz" + std::string(30, '0'), "bad hash \"zz" + std::string(30, '0') + "\": not hex: \"zz\""},
  };
  for (const auto& c : bad) {
    for (const char* method : {"GET", "PUT"}) {
      auto r = server->authed(token, method, "/chunks/" + c.segment, "abc");
      EXPECT_EQ(r.status, 400u) << method << " " << c.segment;
      EXPECT_EQ(r.body, c.body);
    }
  }

  auto nf = server->authed(token, "GET", "/chunks/" + h.to_hex());
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "no chunk " + h.to_hex());

  ASSERT_EQ(server->authed(token, "PUT", "/chunks/" + h.to_hex(), "abc").status, 200u);
  fs::path object = root / "objects" / h.to_hex().substr(0, 2) / h.to_hex().substr(2);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(object, std::ios::binary | std::ios::trunc) << "abX";
  auto corrupt = server->authed(token, "GET", "/chunks/" + h.to_hex());
  EXPECT_EQ(corrupt.status, 500u);
  EXPECT_EQ(corrupt.body, "corrupt chunk object " + object.string());
}

TEST_F(Serve, MalformedRequestsDoNotStopTheServer) {
  std::string garbage = e2e::raw_exchange(server->port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
  std::string huge_header = e2e::raw_exchange(
      server->port(), "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(huge_header.starts_with("HTTP/1.1 431")) << huge_header.substr(0, 40);
  // A body cut short, then the client goes away.
  e2e::raw_exchange(server->port(),
                    "PUT /chunks/" + core::ChunkHash::of("x").to_hex() + " HTTP/1.1\r\nAuthorization: Bearer " +
                        token + "\r\nContent-Length: 100\r\n\r\nshort",
                    200);
  EXPECT_EQ(server->request("GET", "/healthz").body, "ok");
  EXPECT_TRUE(fs::is_empty(root / "objects"));
}

TEST(ServeStart, BindFailureExitsBeforeTouchingDisk) {
  e2e::TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  fs::path root = dir.path() / "never";
  auto r = e2e::run_command({"--root", root.string(), "serve", "--addr", addr});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("error: binding " + addr + ": ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root));
}

// A store and its meta.sqlite belong to one server: a second one on the root is refused until
// the first is gone, however it went.
TEST(ServeStart, ASecondServerOnTheSameStoreIsRefusedWhileTheFirstRuns) {
  if (e2e::on_postgres()) GTEST_SKIP() << "servers sharing a database keep stores of their own";
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  std::optional<e2e::ServerProcess> first(std::in_place, root, std::vector<std::string>{"--no-gc"});
  const std::string addr = "127.0.0.1:" + std::to_string(e2e::free_port());
  auto second = e2e::run_command({"--root", root.string(), "serve", "--addr", addr, "--no-gc"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "error: store " + root.string() + " is in use by process " + std::to_string(first->pid()) + "\n");
  EXPECT_EQ(first->request("GET", "/healthz").status, 200u);

  first->kill();  // no clean exit: the lock goes with the process
  first.reset();
  e2e::ServerProcess third(root, {"--no-gc"});
  EXPECT_EQ(third.request("GET", "/healthz").status, 200u);
}

// The gc command beside a running server never sweeps at the same time as the server's own
// sweep: while a sweep holds the store's sweep lock, it is refused and removes nothing.
TEST(ServeStart, AGcCommandIsRefusedWhileAnotherSweepRuns) {
  if (e2e::on_postgres()) GTEST_SKIP() << "the shared database's lock is the cluster suite's";
  e2e::TempDir dir;
  const fs::path root = dir.path() / "store";
  ASSERT_EQ(e2e::run_command({"--root", root.string(), "gc"}).exit_code, 0);
  // An unreferenced chunk file old enough to go.
  const std::string hex = core::ChunkHash::of(std::string("stray")).to_hex();
  const fs::path stray = root / "objects" / hex.substr(0, 2) / hex.substr(2);
  fs::create_directories(stray.parent_path());
  e2e::write_file(stray, "stray");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(stray, old);

  // A sweep under way elsewhere holds the lock beside the database.
  const int held = ::open((root / "meta.sqlite-sweep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto refused = e2e::run_command({"--root", root.string(), "gc", "--keep-days", "0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: a sweep is already running\n");
  EXPECT_TRUE(fs::exists(stray));

  ::close(held);
  auto swept = e2e::run_command({"--root", root.string(), "gc", "--keep-days", "0"});
  EXPECT_EQ(swept.exit_code, 0) << swept.err;
  EXPECT_FALSE(fs::exists(stray));
}

}  // namespace
