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
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "server/content/cached_store.hpp"
#include "server/content/local_files.hpp"
#include "server/content/open.hpp"
#include "server/content/root_lock.hpp"
#include "server/content/s3_store.hpp"
#include "server/routes.hpp"
#include "server/app.hpp"
#include "server/db/pool.hpp"
#include "server/gc.hpp"
#include "server/http/access_log.hpp"
#include "server/http/connection.hpp"
#include "server/http/connection_slots.hpp"
#include "server/http/memory_budget.hpp"
#include "server/metrics/metrics.hpp"
#include "server/metrics/process.hpp"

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

// Writes one line on stderr in a single write, past stdio's buffer.
void report_line(std::string line) {
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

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

// What the accept loop, the signal watcher and the stop share. Touched on the first event
// loop only, so it needs no lock.
struct StopState {
  bool stopping = false;
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const http::Router& router,
                                  std::vector<std::unique_ptr<asio::io_context>>& loops,
                                  http::ConnectionSlots& slots, const http::ConnectionLimits& limits,
                                  http::AccessLog* log, metrics::Metrics* metrics, const StopState& stop) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t next = 0;
  for (;;) {
    // At the limit, accept nothing: close the connection idle for longest and wait until a
    // connection has gone. New clients wait in the listen backlog meanwhile.
    while (!slots.has_room()) {
      if (stop.stopping) co_return;
      slots.evict_oldest_idle();
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Connections are dealt out to the event loops in turn. Each loop is one thread, so a
    // connection's coroutine and its timers never run at once without a strand around them.
    auto& loop = *loops[next++ % loops.size()];
    auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), asio::as_tuple(asio::use_awaitable));
    // A stop closes the acceptor, which ends the wait above.
    if (stop.stopping) co_return;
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
    auto conn = std::make_shared<http::Connection>(std::move(socket), router, slots, limits, log, metrics);
    asio::co_spawn(socket_ex, [conn = std::move(conn)]() -> asio::awaitable<void> { co_await conn->run(); },
                   [](std::exception_ptr e) { report_escape("connection failed: ", e); });
  }
}

// The graceful stop: no new connections, idle ones closed, no further daily sweep; then waits
// until every connection has gone and the daily task has ended, or the timeout passes, and
// stops every event loop. Sets drained when nothing was left running.
asio::awaitable<void> stop_serving(std::vector<tcp::acceptor*> acceptors, http::ConnectionSlots& slots,
                                   gc::DailyTask* daily,
                                   std::chrono::seconds timeout,
                                   std::vector<std::unique_ptr<asio::io_context>>& loops,
                                   std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& keep,
                                   bool& drained) {
  boost::system::error_code ignored;
  for (auto* acceptor : acceptors) acceptor->close(ignored);
  slots.drain();
  if (daily) daily->stop();
  auto busy = [&] { return slots.open() > 0 || (daily && !daily->finished()); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Connections end on other threads and tell nobody: look again every few milliseconds.
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  drained = !busy();
  for (auto& guard : keep) guard.reset();
  for (auto& loop : loops) loop->stop();
}

// SIGTERM and SIGINT start the graceful stop; a second one exits at once. SIGHUP (added
// only with an access log file) reopens the log for logrotate.
asio::awaitable<void> watch_signals(asio::signal_set& signals, http::AccessLog* log, StopState& stop,
                                    std::function<void()> begin_stop) {
  for (;;) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (sig == SIGHUP) {
      if (log)
        if (auto err = log->reopen()) report_line(*err);
      continue;
    }
    if (stop.stopping) {
      // Whatever is cut off here leaves at most a temp file: the store renames into place.
      report_line("error: stopped at once by a second signal");
      std::_Exit(1);
    }
    stop.stopping = true;
    begin_stop();
  }
}

// Makes acceptor serve the listening socket fd; the error text when it cannot.
std::optional<std::string> adopt_listener(tcp::acceptor& acceptor, int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return core::system_error_text(errno);
  boost::system::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// The scrape page's figures of the parts that live outside the App's own counters.
void add_collectors(metrics::Metrics& m, const http::ConnectionSlots& slots, const http::MemoryBudget& budget,
                    const BlockingPool& pool, const db::Pool& db) {
  m.add_collector([&slots, &budget, &pool, &db](metrics::Text& t) {
    t.gauge("zelvo_http_connections_open", "Client connections open now.", static_cast<double>(slots.open()));
    t.gauge("zelvo_http_connections_max", "Connections accepted at most at once.", static_cast<double>(slots.max()));
    t.gauge("zelvo_request_bytes_held", "Bytes of request bodies held in memory now.",
            static_cast<double>(budget.held()));
    t.gauge("zelvo_request_bytes_budget", "Bytes request bodies may hold in memory at once.",
            static_cast<double>(budget.capacity()));
    t.gauge("zelvo_blocking_threads", "Threads of the pool for file and process work.",
            static_cast<double>(pool.threads()));
    t.gauge("zelvo_blocking_threads_busy", "Of those, threads running a job now.", static_cast<double>(pool.busy()));
    t.gauge("zelvo_blocking_queue", "Jobs waiting for a thread of that pool.", static_cast<double>(pool.queued()));
    t.gauge("zelvo_db_connections", "Metadata database connections, one worker each.",
            static_cast<double>(db.size()));
    t.family("zelvo_db_wait_seconds", "histogram", "Time database jobs waited for a free connection.");
    t.histogram("zelvo_db_wait_seconds", {}, db.wait_times().snapshot());
    t.family("zelvo_db_job_seconds", "histogram", "Time database jobs held their connection.");
    t.histogram("zelvo_db_job_seconds", {}, db.run_times().snapshot());
    metrics::write_process(t);
  });
}

// With an object store, the requests sent to it by operation: what the store bills.
void add_store_collector(metrics::Metrics& m, ContentStore& store) {
  auto* cache = dynamic_cast<CachedStore*>(&store);
  auto* s3 = cache != nullptr ? &cache->inner() : dynamic_cast<S3Store*>(&store);
  if (s3 == nullptr) return;
  if (cache != nullptr)
    m.add_collector([cache](metrics::Text& t) {
      const CacheCounts c = cache->counts();
      t.family("zelvo_cache_hits_total", "counter", "Object GETs served from this instance's cache.");
      t.sample("zelvo_cache_hits_total", {}, c.hits);
      t.family("zelvo_cache_misses_total", "counter", "Object GETs that fetched from the object store into the cache.");
      t.sample("zelvo_cache_misses_total", {}, c.misses);
      t.family("zelvo_cache_served_bytes_total", "counter", "Bytes served from the cache.");
      t.sample("zelvo_cache_served_bytes_total", {}, c.bytes_served);
      t.family("zelvo_cache_fills_total", "counter", "Objects entered into the cache, fetched or written through.");
      t.sample("zelvo_cache_fills_total", {}, c.fills);
      t.family("zelvo_cache_evictions_total", "counter", "Objects removed from the cache to stay within its size.");
      t.sample("zelvo_cache_evictions_total", {}, c.evictions);
      t.gauge("zelvo_cache_bytes", "Bytes the cache holds now, fills in progress included.", static_cast<double>(c.bytes));
      t.gauge("zelvo_cache_objects", "Objects the cache holds now.", static_cast<double>(c.objects));
      t.gauge("zelvo_cache_capacity_bytes", "Bytes the cache may hold.", static_cast<double>(c.capacity));
    });
  m.add_collector([&client = s3->client()](metrics::Text& t) {
    const objstore::RequestCounts n = client.requests();
    t.family("zelvo_object_store_requests_total", "counter",
             "Requests sent to the object store, by operation; every try counts.");
    t.sample("zelvo_object_store_requests_total", {{"op", "get"}}, n.get);
    t.sample("zelvo_object_store_requests_total", {{"op", "put"}}, n.put);
    t.sample("zelvo_object_store_requests_total", {{"op", "delete"}}, n.remove);
    t.sample("zelvo_object_store_requests_total", {{"op", "list"}}, n.list);
  });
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

std::expected<Stopped, std::string> run(int listen_fd, const ServeOptions& opts) {
  const std::size_t fd_limit = raise_descriptor_limit();
  // A local store's directory is checked before the database it holds.
  if (!opts.object_store.url)
    if (auto local = disk::LocalStore::open(opts.root); !local) return std::unexpected(local.error().message);
  // A meta.sqlite and the store beside it belong to one server while it runs.
  std::optional<disk::RootLock> root_lock;
  if (!opts.database_url) {
    auto taken = disk::RootLock::take(opts.root);
    if (!taken) return std::unexpected(taken.error());
    root_lock.emplace(std::move(*taken));
  }
  auto db_pool = db::Pool::open(db::Location{opts.root, opts.database_url, opts.durable}, opts.db_pool);
  if (!db_pool) return std::unexpected(db_pool.error().message);
  auto store = open_content_store(opts.root, opts.object_store, **db_pool, opts.app_gc.grace);
  if (!store) return std::unexpected(store.error());
  std::unique_ptr<http::AccessLog> access_log;
  if (opts.access_log) {
    auto opened = http::AccessLog::open(*opts.access_log, opts.admin.trusted_proxies);
    if (!opened) return std::unexpected(opened.error());
    access_log = std::move(*opened);
  }

  // Lives as long as the process: requests hold it through App.
  static BlockingPool pool;
  auto app = std::make_shared<App>(std::move(*store), opts.p4, opts.webhook, opts.daily_gc.value_or(opts.app_gc),
                                   std::move(*db_pool), opts.daily_gc.has_value(), pool);
  app->admin = opts.admin;
  app->durable = opts.durable;
  app->instance = opts.instance;
  app->gc_check_interval = opts.gc_check_interval;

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
  tcp::acceptor acceptor(first);
  if (auto err = adopt_listener(acceptor, listen_fd)) return std::unexpected(*err);
  std::optional<tcp::acceptor> metrics_acceptor;
  if (opts.metrics_fd) {
    metrics_acceptor.emplace(first);
    if (auto err = adopt_listener(*metrics_acceptor, *opts.metrics_fd)) return std::unexpected(*err);
  }

  // Daily sweep: the first starts with the runtime, the next a day after each one ends.
  std::shared_ptr<gc::DailyTask> daily;
  if (app->gc_enabled) daily = gc::start_daily(first.get_executor(), app);

  auto router = std::make_unique<http::Router>(routes(app));
  auto metrics_router = std::make_unique<http::Router>(metrics_routes(app));
  static http::ConnectionSlots slots(opts.max_connections.value_or(default_max_connections(fd_limit)),
                                     opts.client_limits.max_connections_per_peer);
  static http::MemoryBudget budget(opts.max_inflight_bytes.value_or(http::default_memory_budget()));
  static http::MemoryBudget anonymous_budget(opts.client_limits.anonymous_inflight_bytes);
  static const http::ConnectionLimits limits{budget, anonymous_budget, opts.client_limits.min_body_rate,
                                             opts.admin.trusted_proxies};
  add_collectors(app->metrics, slots, budget, pool, app->db);
  add_store_collector(app->metrics, *app->store);
  StopState stop;
  asio::co_spawn(first, accept_loop(acceptor, *router, loops, slots, limits, access_log.get(), &app->metrics, stop),
                 [](std::exception_ptr e) { report_escape("accepting connections failed: ", e); });
  // Scrapes share the slots and the loops; they are few and small.
  if (metrics_acceptor)
    asio::co_spawn(first,
                   accept_loop(*metrics_acceptor, *metrics_router, loops, slots, limits, access_log.get(),
                               &app->metrics, stop),
                   [](std::exception_ptr e) { report_escape("accepting metrics connections failed: ", e); });

  // Loops without a connection yet must not return from run() at once.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (auto& loop : loops) keep.push_back(asio::make_work_guard(*loop));

  bool drained = false;
  asio::signal_set signals(first, SIGTERM, SIGINT);
  // Without a file to reopen, SIGHUP keeps its default meaning.
  if (access_log && access_log->reopenable()) signals.add(SIGHUP);
  auto begin_stop = [&] {
    std::vector<tcp::acceptor*> acceptors{&acceptor};
    if (metrics_acceptor) acceptors.push_back(&*metrics_acceptor);
    asio::co_spawn(first, stop_serving(std::move(acceptors), slots, daily.get(), opts.shutdown_timeout, loops, keep,
                                       drained),
                   [](std::exception_ptr e) {
                     report_escape("stopping failed: ", e);
                     if (e) std::_Exit(1);
                   });
  };
  asio::co_spawn(first, watch_signals(signals, access_log.get(), stop, begin_stop),
                 [](std::exception_ptr e) { report_escape("watching signals failed: ", e); });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loop = *loops[i]] { loop.run(); });
  first.run();
  for (auto& t : workers) t.join();
  if (drained) return Stopped::drained;

  // Work still running on the blocking pool (an upload, a sweep) refers to the App, the
  // router and the event loops it will post its result to, and the process exits next:
  // leave them be instead of destroying them under it.
  struct Left {
    std::shared_ptr<App> app;
    std::shared_ptr<gc::DailyTask> daily;
    std::unique_ptr<http::Router> router, metrics_router;
    std::vector<std::unique_ptr<asio::io_context>> loops;
  };
  [[maybe_unused]] auto* left = new Left{std::move(app), std::move(daily), std::move(router),
                                         std::move(metrics_router), std::move(loops)};
  return Stopped::abandoned;
}

}  // namespace server
