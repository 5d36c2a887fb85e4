#pragma once
// RootLock: one server owns a store directory whose metadata it keeps (meta.sqlite). A second
// server on the same root would serve and sweep the same files behind the first one's back.
// The lock is an flock on ROOT/serve.lock, which also names the holder's process id; it goes
// with the process, so a server that was killed leaves nothing to clean up.
//
// Thread safety: a RootLock is only held; take it once at start.

#include <expected>
#include <filesystem>
#include <string>

namespace server::disk {

class RootLock {
 public:
  // Takes the lock on root, which must exist. Fails with "store ROOT is in use by process
  // PID" while another process holds it, or with the system's error.
  static std::expected<RootLock, std::string> take(const std::filesystem::path& root);

  RootLock(RootLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RootLock& operator=(RootLock&&) = delete;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock();

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace server::disk
