// The blocking pool when the system refuses to create a thread: the job is told so at once,
// nothing is counted that never ran, and the pool can still be destroyed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/blocking.hpp"
#include "server/blocking_pool.hpp"

namespace {

namespace asio = boost::asio;

// Runs body in a child process that may create no thread at all (an unprivileged user with
// a process limit of zero: the kernel answers clone with EAGAIN) and returns its exit status.
int without_threads(int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang (the old pool's destructor) ends the child instead of the suite
    rlimit none{0, 0};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(BlockingPool, RefusedJobIsToldAndNeverCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user with a process limit";
  int status = without_threads([] {
    int calls = 0;
    bool refused = false;
    {
      server::BlockingPool pool;
      pool.submit([&](bool r) {
        ++calls;
        refused = r;
      });
      if (pool.threads() != 0) return 2;
    }  // the destructor must return: no thread was ever counted
    return calls == 1 && refused ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(BlockingPool, RefusedWorkBecomesA500) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user with a process limit";
  int status = without_threads([] {
    server::BlockingPool pool;
    asio::io_context io;
    server::http::Response got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await server::blocking(pool, [] { return server::http::text(200, "ran"); });
        },
        asio::detached);
    io.run();
    return got.status == 500 && got.body == "blocking task failed: no thread available for blocking work" ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
