// Whole requests: raw bytes go through the server's connection handling, router, guards and
// handlers, on a store and database of its own. Whatever arrives, the connection must end
// once the peer has half-closed and read everything: no crash, no hang, no escaped exception.
// "@TOKEN@" in the input is replaced by a valid admin token, "@SESSION@" by a signed-in admin
// session id and "@CSRF@" by that session's form token, so inputs can reach the handlers
// behind the token and session guards.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/content/local_files.hpp"
#include "server/content/local_store.hpp"
#include "server/routes.hpp"
#include "server/app.hpp"
#include "server/blocking_pool.hpp"
#include "server/db/pool.hpp"
#include "server/db/schema.hpp"
#include "server/db/sessions.hpp"
#include "server/db/tokens.hpp"
#include "server/http/connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Far above any request's real work on a near-empty store, far below the connection's own
// idle and stall timeouts: reaching it means the connection hangs.
constexpr auto kHangLimit = std::chrono::seconds(20);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request fuzz: %s\n", what);
  std::abort();
}

struct Server {
  // One runtime for the whole run: blocking-pool jobs may still hold copies of a connection's
  // executor for a moment after it finished, and those must never outlive its io_context.
  asio::io_context ioc;
  std::filesystem::path root;
  server::BlockingPool pool;
  std::shared_ptr<server::App> app;
  std::unique_ptr<server::http::Router> router;
  server::http::ConnectionSlots slots{1024};
  server::http::MemoryBudget budget{std::uint64_t{1} << 30};
  server::http::MemoryBudget anonymous_budget{std::uint64_t{4} << 20};
  server::http::ConnectionLimits limits{budget, anonymous_budget, 0, {}};
  std::string token, session, csrf;
};

std::filesystem::path* g_root = nullptr;

void remove_root() {
  std::error_code ignored;
  if (g_root) std::filesystem::remove_all(*g_root, ignored);
}

// Built on first use and kept for the whole run; every input shares the store, like the
// requests of one server process do.
Server& the_server() {
  static Server* s = [] {
    std::signal(SIGPIPE, SIG_IGN);
    auto* srv = new Server;
    std::string dir = (std::filesystem::temp_directory_path() / "zelvo-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) fail("cannot create the temporary store directory");
    srv->root = dir;
    g_root = &srv->root;
    std::atexit(remove_root);
    auto store = server::disk::LocalStore::open(srv->root);
    if (!store) fail("cannot open the store");
    auto pool = db::Pool::open(db::Location{srv->root, std::nullopt}, 2);
    if (!pool) fail("cannot open the database");
    auto conn = db::open_sqlite(srv->root);
    if (!conn) fail("cannot open the database");
    auto token = db::create_token(**conn, "fuzz", "admin", std::nullopt, true);
    if (!token) fail("cannot create a token");
    srv->token = *token;
    auto who = db::token_ident(**conn, *token);
    if (!who) fail("cannot identify the token");
    auto session = db::create_session(**conn, who->id, 86400);
    if (!session) fail("cannot start a session");
    srv->session = *session;
    srv->csrf = db::session_csrf(*session);
    srv->app = std::make_shared<server::App>(std::make_unique<server::LocalContentStore>(std::move(*store)), std::nullopt, std::nullopt, server::GcOptions{},
                                             std::move(*pool), false, srv->pool);
    srv->router = std::make_unique<server::http::Router>(server::routes(srv->app));
    return srv;
  }();
  return *s;
}

std::string replace_mark(std::string_view input, std::string_view mark, const std::string& value) {
  std::string out;
  out.reserve(input.size());
  for (;;) {
    auto at = input.find(mark);
    out += input.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += value;
    input.remove_prefix(at + mark.size());
  }
}

std::string with_credentials(std::string_view input, const Server& srv) {
  return replace_mark(replace_mark(replace_mark(input, "@TOKEN@", srv.token), "@SESSION@", srv.session), "@CSRF@",
                      srv.csrf);
}

asio::awaitable<void> serve(server::http::Connection& conn) { co_await conn.run(); }

asio::awaitable<void> send_all(tcp::socket& client, const std::string& request) {
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> drain(tcp::socket& client) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& srv = the_server();
  const std::string request = with_credentials({reinterpret_cast<const char*>(data), size}, srv);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");

  asio::io_context& ioc = srv.ioc;
  ioc.restart();
  // The connection only reads, writes and shuts down its socket, which a stream socket pair
  // does like a TCP connection; its TCP-only options fail harmlessly.
  tcp::socket server_side(asio::make_strand(ioc));
  tcp::socket client(ioc);
  boost::system::error_code ec;
  server_side.assign(tcp::v4(), fds[0], ec);
  if (ec) fail("cannot adopt the server end");
  client.assign(tcp::v4(), fds[1], ec);
  if (ec) fail("cannot adopt the client end");

  bool server_done = false;
  // The connection runs on its socket's strand, as the server's accept loop does it.
  auto ex = server_side.get_executor();
  auto conn = std::make_shared<server::http::Connection>(std::move(server_side), *srv.router, srv.slots, srv.limits);
  asio::co_spawn(
      ex, serve(*conn),
      [&server_done, &conn](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& thrown) {
            std::fprintf(stderr, "request fuzz: connection threw: %s\n", thrown.what());
          } catch (...) {
          }
          fail("an exception escaped the connection");
        }
        server_done = true;
        conn.reset();  // closes the server end, as the accept loop does when run() returns
      });

  // Writer and reader run side by side, so neither end can stall the other on full buffers.
  asio::co_spawn(ioc, send_all(client, request), [](std::exception_ptr e) {
    if (e) fail("the writer failed");
  });
  asio::co_spawn(ioc, drain(client), [](std::exception_ptr e) {
    if (e) fail("the reader failed");
  });

  ioc.run_for(kHangLimit);
  if (!server_done) fail("the connection did not finish after the peer half-closed");
  if (!ioc.stopped()) fail("work was left behind after the connection ended");
  return 0;
}
