#pragma once
// Child: an outside program run as a child process, alone in a process group of its own,
// with only the environment and working directory it is given. Its exit is watched through
// a pidfd on the event loop, so waiting for it holds no thread. A Child belongs to one
// coroutine on a loop run by one thread; spawn_child is thread-safe.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace server {

// A started child: its pid (also its process group id) and a pidfd referring to it.
struct ChildId {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts argv[0], looked up on the caller's PATH and never through a shell, with exactly env
// as its environment and cwd as its working directory, stdin/stdout/stderr on /dev/null, no
// other descriptors and default signal handling, as the leader of a new process group.
// Returns the errno value when it cannot be started. Blocks for the fork and exec: call it
// from the blocking pool.
std::expected<ChildId, int> spawn_child(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const char* cwd);

class Child {
 public:
  // Takes over a started child; its pidfd is watched on ex.
  Child(const boost::asio::any_io_executor& ex, ChildId id);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group and reaps the leader unless reap() already did: only an owner that ends
  // abnormally leaves that to the destructor, which may then block for a moment.
  ~Child();

  // Completes once the leader has exited, or when cancelled. The leader stays unreaped, so
  // its pid and group id cannot be taken by another process meanwhile.
  boost::asio::awaitable<void> exited();
  // Sends SIGKILL to every process left in the group.
  void kill_group();
  // Kills what is left of the group, then reaps the leader and returns its wait status.
  // Call it after exited() has completed for an exit; it does not wait then.
  int reap();

 private:
  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
};

}  // namespace server
