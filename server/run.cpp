#include "server/run.hpp"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/store.hpp"
#include "server/api/routes.hpp"
#include "server/app.hpp"
#include "server/db/schema.hpp"
#include "server/gc.hpp"
#include "server/http/connection.hpp"
#include "server/http/connection_slots.hpp"
#include "server/http/memory_budget.hpp"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<int, std::string> bind_listener(std::string_view addr) {
  std::string text(addr);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return std::unexpected(std::string("invalid port value"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(std::string("failed to lookup address information: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0)
      return fd;
    last_errno = errno;
    ::close(fd);
  }
  return std::unexpected(core::system_error_text(last_errno));
}

std::size_t default_max_connections(std::size_t descriptor_limit) {
  // Files and the database keep a reserve of 256 descriptors; a tiny limit is shared in half.
  return descriptor_limit > 512 ? descriptor_limit - 256 : descriptor_limit / 2;
}

namespace {

// One line on stderr for a coroutine that ended with an exception, which would otherwise
// vanish with it.
void report_escape(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  std::string line(what);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    line += ex.what();
  } catch (...) {
    line += "unknown exception";
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const http::Router& router,
                                  std::vector<std::unique_ptr<asio::io_context>>& loops,
                                  http::ConnectionSlots& slots, http::MemoryBudget& budget) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t next = 0;
  for (;;) {
    // At the limit, accept nothing: close the connection idle for longest and wait until a
    // connection has gone. New clients wait in the listen backlog meanwhile.
    while (!slots.has_room()) {
      slots.evict_oldest_idle();
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Connections are dealt out to the event loops in turn. Each loop is one thread, so a
    // connection's coroutine and its timers never run at once without a strand around them.
    auto& loop = *loops[next++ % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or a transient network error: pause instead of spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The connection lives in the lambda, which co_spawn keeps alive until run() ends.
    auto socket_ex = socket.get_executor();
    auto conn = std::make_shared<http::Connection>(std::move(socket), router, slots, budget);
    asio::co_spawn(socket_ex, [conn = std::move(conn)]() -> asio::awaitable<void> { co_await conn->run(); },
                   [](std::exception_ptr e) { report_escape("connection failed: ", e); });
  }
}

// Raises the descriptor limit as far as the system allows and returns it: every connection,
// object file and database file needs one.
std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace

std::string run(int listen_fd, const ServeOptions& opts) {
  const std::size_t fd_limit = raise_descriptor_limit();
  auto store = core::LocalStore::open(opts.root);
  if (!store) return store.error().message;
  auto conn = db::open(opts.root);
  if (!conn) return conn.error().message;

  // Lives as long as the process: requests hold it through App.
  static BlockingPool pool;
  auto app = std::make_shared<App>(std::move(*store), opts.p4, opts.webhook, opts.daily_gc.value_or(opts.app_gc),
                                   std::move(*conn), opts.daily_gc.has_value(), pool);
  app->admin = opts.admin;

  // A peer that goes away mid-write must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Request bodies (a pushed chunk is 1 MiB) come and go many times a second. glibc's default
  // maps each large one afresh and unmaps it on free, so every upload paid for faulting in its
  // pages again (pushes measured 20-30% faster without that; bench/README.md): keep bodies up
  // to twice the default 2 MiB route limit on the heap, where freed ones are reused.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);

  // One event loop per processor, each run by one thread, rather than one loop shared by all:
  // no strand per connection and no scheduler lock between the threads (small GETs measured
  // 18-22% more requests per second; bench/README.md).
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& first = *loops.front();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return core::system_error_text(errno);
  tcp::acceptor acceptor(first);
  boost::system::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return ec.message();

  // Daily sweep: the first starts with the runtime, the next a day after each one ends.
  if (app->gc_enabled) gc::start_daily(first.get_executor(), app);

  http::Router router = api::router(app);
  static http::ConnectionSlots slots(opts.max_connections.value_or(default_max_connections(fd_limit)));
  static http::MemoryBudget budget(opts.max_inflight_bytes.value_or(http::default_memory_budget()));
  asio::co_spawn(first, accept_loop(acceptor, router, loops, slots, budget),
                 [](std::exception_ptr e) { report_escape("accepting connections failed: ", e); });

  // Loops without a connection yet must not return from run() at once.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& loop : loops) keep.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loop = *loops[i]] { loop.run(); });
  first.run();
  for (auto& t : workers) t.join();
  return "server stopped";
}

}  // namespace server
