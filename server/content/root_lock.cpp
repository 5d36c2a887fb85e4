/*
 * Keeps a second process off a store root with an exclusive, non-blocking flock on
 * ROOT/serve.lock, and records the holder's pid in that file. RootLock owns the descriptor, and
 * closing it in the destructor releases the lock.
 */
#include "server/content/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/error.hpp"

namespace server::disk {

std::expected<RootLock, std::string> RootLock::take(const std::filesystem::path& root) {
  const std::filesystem::path file = root / "serve.lock";
  // O_NOFOLLOW refuses a symlink at that path. O_CLOEXEC keeps programs the server executes from
  // inheriting the descriptor and with it the lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected("opening " + file.string() + ": " + core::system_error_text(errno));
  // Wrapped at once so every later return closes the descriptor.
  RootLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    // Only EWOULDBLOCK means another holder; any other failure is reported as the system's error.
    if (e != EWOULDBLOCK) return std::unexpected("locking " + file.string() + ": " + core::system_error_text(e));
    // The holder writes its id just after it takes the lock: a moment's race shows no id.
    char buf[32] = {0};
    // Reads at most 31 bytes, so buf keeps a terminating zero.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string_view pid(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.remove_suffix(1);
    if (pid.empty()) pid = "unknown";
    return std::unexpected("store " + root.string() + " is in use by process " + std::string(pid));
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  // Truncating first matters when the new pid is shorter: "789\n" over "123456\n" would otherwise
  // leave "789\n56\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
    return std::unexpected("writing " + file.string() + ": " + core::system_error_text(errno));
  return lock;
}

// A moved-from lock has fd_ -1 and closes nothing.
RootLock::~RootLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace server::disk
