/*
 * Starts a program with posix_spawnp, its standard input read from /dev/null and its standard
 * output and error sent down two close-on-exec pipes. Both pipes are then read together with poll
 * until each reaches end of file or fails, and the exit status is collected with waitpid. The
 * parent closes its copies of the write ends right after spawning, so end of file can arrive once
 * the child closes its own.
 */
#ifndef _WIN32
#include "client/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace client::os {
namespace {

// A pipe whose ends are not inherited by other children.
int make_pipe(int ends[2]) {
#if defined(__linux__) && !defined(ZELVO_PORTABLE_POSIX)
  // pipe2 sets close-on-exec as the pipe is made; the fallback sets it with fcntl afterwards.
  return ::pipe2(ends, O_CLOEXEC);
#else
  if (::pipe(ends) != 0) return -1;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

}  // namespace

core::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) {
  // argv[0] is the program name as given; the char pointers point into argv_s, which outlives the
  // spawn call.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  int out_p[2], err_p[2];
  if (make_pipe(out_p) != 0) return std::unexpected(core::os_error(errno));
  // errno is saved before close, which may change it.
  if (make_pipe(err_p) != 0) {
    const int e = errno;
    ::close(out_p[0]);
    ::close(out_p[1]);
    return std::unexpected(core::os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies dup2 makes on 1 and 2 carry no close-on-exec flag, so the child keeps them while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_p[1], 2);
  pid_t pid = -1;
  // posix_spawnp searches PATH only for a name without a slash, as a shell does.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_p[1]);
  ::close(err_p[1]);
  Captured run;
  if (rc == 0) {
    // Both pipes drained together, so the program never blocks on a full one.
    pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file; a failed read also ends that stream, and fd -1 makes poll skip the
        // entry.
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by signal 9 gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out_p[0]);
  ::close(err_p[0]);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) return std::unexpected(core::os_error(rc));
  return run;
}

}  // namespace client::os
#endif  // !_WIN32
