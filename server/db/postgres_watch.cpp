#include "server/db/postgres_watch.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/db/postgres.hpp"

namespace db {

namespace {

using namespace std::chrono_literals;

// The count moves at every notification and at every (re)connection, since changes made while
// not listening were missed; while not listening there is no count at all.
class PgTokenWatch final : public TokenWatch {
 public:
  explicit PgTokenWatch(std::string url) : url_(std::move(url)), wake_(eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PgTokenWatch() override {
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
  }

  std::optional<std::uint64_t> current() noexcept override {
    if (!listening_.load(std::memory_order_acquire)) return std::nullopt;
    return count_.load(std::memory_order_acquire);
  }

  std::chrono::steady_clock::duration max_age() const noexcept override {
    // A notification reaches this thread a moment after the revoking commit; the bound also
    // covers a connection lost without a word until keepalives notice.
    return 1s;
  }

 private:
  // Waits until the listening socket (or -1: nothing) is readable or stop is asked; false on stop.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    return !stopping_;
  }

  void listen_on(pg_conn* c) {
    const std::string sql = std::string("LISTEN ") + kTokensChannel;
    PgResultPtr r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return;
    count_.fetch_add(1, std::memory_order_acq_rel);
    listening_.store(true, std::memory_order_release);
    while (wait(PQsocket(c), 1000)) {
      if (PQconsumeInput(c) == 0) break;
      bool changed = false;
      while (PGnotify* n = PQnotifies(c)) {
        PQfreemem(n);
        changed = true;
      }
      if (changed) count_.fetch_add(1, std::memory_order_acq_rel);
    }
    listening_.store(false, std::memory_order_release);
  }

  void run() {
    while (!stopping_) {
      if (auto c = connect_postgres(url_)) listen_on((*c)->handle());
      if (!wait(-1, 1000)) break;  // the database is away: try again in a second
    }
  }

  const std::string url_;
  const int wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TokenWatch> watch_postgres_tokens(std::string url) {
  return std::make_unique<PgTokenWatch>(std::move(url));
}

}  // namespace db
