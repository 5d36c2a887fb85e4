/*
 * Runs the server binary and other programs as child processes for end-to-end tests, captures what
 * they print, and offers small file helpers for setting tests up. run_command and run_program
 * build an argument list and environment, spawn the child with posix_spawn over close-on-exec
 * pipes, read stdout and stderr together until both close, then reap the child for its status.
 * start_program spawns without waiting and sends the output to a file. Each failing system call
 * becomes a std::runtime_error through fail, and Fd guards close the pipe ends on every path.
 */
#include "tests/e2e/harness.hpp"

#include "tests/e2e/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {
namespace {

// err is an errno value or posix_spawn's returned code; both map to the same system message text.
[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::system_category().message(err));
}

// Closes a descriptor when the scope ends, so a throw never leaks pipe ends.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// An entry's name is the text before its first '='. Entries named in remove or in overrides are
// dropped, and then every override is appended, so an override appears exactly once. For example,
// PATH=/bin with overrides {PATH: /x} gives the single entry PATH=/x. An override also comes back
// even when its name is in remove, which run_command relies on for ZELVO_SERVER_CONFIG.
std::vector<std::string> child_env(const std::map<std::string, std::string>& overrides,
                                   std::vector<std::string> remove) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(remove.begin(), remove.end(), name) != remove.end()) continue;
    if (overrides.contains(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The pointers point into v's own strings, so they are valid only while v lives unchanged. The
// trailing null is the terminator that posix_spawn expects for argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Drains both pipes together so a child that fills one of them never blocks forever.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // Counts the pipes not yet at end of file; the loop ends when both writers have closed.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Reads once per ready pipe and then polls again; a hang-up also sets revents, and the read
      // then returns 0.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read", errno);
      if (n == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

// mkdtemp fills in the XXXXXX in place, which is why the template is a writable std::string.
TempDir::TempDir() {
  std::string tmpl = "/tmp/zelvo-e2e.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", errno);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

RunResult run_command(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_overrides,
                      std::vector<std::string> env_remove) {
  // Dropped from the inherited environment only; child_env appends overrides afterwards, so a
  // caller who sets it still passes it on.
  env_remove.push_back("ZELVO_SERVER_CONFIG");
  return run_program(ZELVO_SERVER_BIN, args, env_overrides, std::move(env_remove));
}

RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env_overrides,
                      std::vector<std::string> env_remove, const std::optional<std::string>& stdin_text) {
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Server commands meet the same metadata engine as the servers of the run.
  if (binary.ends_with("zelvo-server")) argv_s = with_database(std::move(argv_s));
  std::vector<std::string> env_s = child_env(env_overrides, std::move(env_remove));
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  // Each pipe's ends go into Fd guards right after pipe2, so a later fail closes the pipes already
  // made.
  int out_p[2], err_p[2], in_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) fail("pipe2", errno);
  Fd out_r{out_p[0]}, out_w{out_p[1]};
  if (::pipe2(err_p, O_CLOEXEC) != 0) fail("pipe2", errno);
  Fd err_r{err_p[0]}, err_w{err_p[1]};
  if (::pipe2(in_p, O_CLOEXEC) != 0) fail("pipe2", errno);
  Fd in_r{in_p[0]}, in_w{in_p[1]};
  // Written before the child starts, while this process still holds the read end: a child that
  // exits without reading cannot make the write raise SIGPIPE. Inputs are small (a token), so
  // they fit the pipe.
  if (stdin_text && ::write(in_w.fd, stdin_text->data(), stdin_text->size()) != static_cast<ssize_t>(stdin_text->size()))
    fail("writing to the child's stdin", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copies, so only these ends reach the child.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  pid_t pid = -1;
  // argv[0] must be a path, because posix_spawn does not search PATH.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(std::string("spawning ") + argv[0], rc);

  // The parent closes its copies of the write ends, otherwise drain would never see end of file.
  // Closing in_w gives the child end of file after stdin_text.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  in_w.reset();
  RunResult r;
  try {
    drain(out_r.fd, err_r.fd, r.out, r.err);
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid", errno);
  // A child killed by a signal reports 128 plus the signal number; for example, SIGKILL (9) gives
  // 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

pid_t start_program(std::vector<std::string> argv_s, const std::string& output) {
  auto argv = c_strings(argv_s);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Order matters: fd 1 is opened on the file first, and only then is fd 2 made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(std::string("spawning ") + argv[0], rc);
  return pid;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the check catches write errors that only show up when the buffer is flushed.
  f.close();
  if (!f) throw std::runtime_error("writing " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void age(const std::filesystem::path& path, std::int64_t ago) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Moves the current time back by ago seconds and uses it for both the access and modification
  // times; flags 0 follows symlinks.
  ts.tv_sec -= ago;
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace e2e
