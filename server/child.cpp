#include "server/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

namespace {

// Owns the spawn attributes and file actions for one child.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<ChildId, int> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const char* cwd) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  // Sockets and the database file stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  posix_spawn_file_actions_addchdir_np(&s.actions, cwd);
  // The server ignores SIGPIPE and its threads may block signals; the child gets defaults.
  sigset_t none, piped;
  sigemptyset(&none);
  sigemptyset(&piped);
  sigaddset(&piped, SIGPIPE);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &piped);
  // A group of its own, so that whatever the program starts can be killed with it.
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawnp: a PATH lookup and exec, never a shell, so no argument is parsed.
  if (int rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data()); rc != 0)
    return std::unexpected(rc);
  // The child is not reaped before this, so the pid still names it. (The raw call: glibc
  // 2.36 declares pidfd_open without C linkage.)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    int err = errno;
    kill_and_reap(pid);
    return std::unexpected(err);
  }
  return ChildId{pid, fd};
}

Child::Child(const asio::any_io_executor& ex, ChildId id) : pid_(id.pid), pidfd_(ex) {
  boost::system::error_code ec;
  pidfd_.assign(id.pidfd, ec);
  // Nothing to wait on then: exited() returns at once and reap() ends the child.
  if (ec) ::close(id.pidfd);
}

Child::~Child() {
  if (!reaped_) kill_and_reap(pid_);
}

asio::awaitable<void> Child::exited() {
  while (pidfd_.is_open()) {
    // Looked at right before each wait, with no suspension in between. The descriptor is
    // registered edge-triggered, and an exit the loop's reactor saw while no wait was queued
    // would wake no later wait; the reactor runs on this same thread, so it cannot slip in.
    pollfd p{pidfd_.native_handle(), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) co_return;
    auto [ec] = co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

void Child::kill_group() {
  // Safe while the leader is unreaped: the group id cannot have been reused.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

int Child::reap() {
  int status = 0;
  if (reaped_) return status;
  // Helpers the program left behind go with it.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace server
