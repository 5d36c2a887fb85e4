/*
 * Implements File and Folder on POSIX descriptors. A Folder holds an open directory descriptor,
 * and its members reach names relative to it through the *at calls, mostly with O_NOFOLLOW so that
 * a link in the named place is refused. descend opens a whole path either with one openat2 call or
 * child by child. File loops positional reads, writes and copies over partial transfers and EINTR.
 * Failures become errors built from errno, with link refusals mapped to ELOOP. The path-based
 * functions follow links, and write_private_file replaces a file through a synced temporary file
 * that is then renamed.
 */
#ifndef _WIN32
// POSIX files. On Linux a few calls of its own are used where they save work; building with
// ZELVO_PORTABLE_POSIX keeps to POSIX.1-2008 alone (what macOS has), and the tests run that
// build too, so the portable path is tested code.

#include "client/os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__linux__) && !defined(ZELVO_PORTABLE_POSIX)
// Turns on the Linux-only branches below: openat2 in descend, copy_file_range, and the read-ahead
// hint.
#define ZELVO_LINUX_CALLS 1
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace client::os {
namespace {

// Reads errno when it is called, so it must run before any other call can change errno.
core::Error last_error() { return core::os_error(errno); }

Status to_status(const struct stat& st) {
  Status s;
  // The tests run in order regular, folder, link; sockets, devices and pipes end up as other.
  s.kind = S_ISREG(st.st_mode) ? Kind::file : S_ISDIR(st.st_mode) ? Kind::folder : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return s;
}

// Widening before the multiply keeps the result from overflowing: 2 s and 5 ns give 2000000005.
std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

Identity to_identity(const struct stat& st) {
  Identity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  id.mtime_ns = ns_of(st.st_mtimespec);
  id.ctime_ns = ns_of(st.st_ctimespec);
#else
  id.mtime_ns = ns_of(st.st_mtim);
  id.ctime_ns = ns_of(st.st_ctim);
#endif
  return id;
}

// O_NOFOLLOW on a link fails with ELOOP on Linux and macOS alike; some systems say EMLINK.
int link_errno(int err) { return err == EMLINK ? ELOOP : err; }

}  // namespace

// ---- File

File::File(File&& other) noexcept : h_(std::exchange(other.h_, invalid())) {}
// The self check stops a self-move from closing the descriptor it would then keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    h_ = std::exchange(other.h_, invalid());
  }
  return *this;
}
Native File::invalid() { return -1; }
bool File::is_open() const { return h_ >= 0; }
void File::close() {
  // The result of close is ignored; the handle is reset either way, so a second close does
  // nothing.
  if (h_ >= 0) ::close(h_);
  h_ = -1;
}

// Retries only on EINTR; a short count is returned as it is, and 0 means the end of the file.
core::Result<std::size_t> File::read(void* out, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(h_, out, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

core::Result<void> File::read_exact_at(void* out, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  for (std::size_t got = 0; got < len;) {
    // pread leaves the shared file position alone, so each round computes its offset from got:
    // asking for 100 bytes at 4096 after a 60-byte read asks for 40 at 4156.
    const ssize_t n = ::pread(h_, p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // A zero read before len bytes means the file ended early, and this is reported as an error,
    // not a partial success.
    if (n == 0) return std::unexpected(core::Error{EIO, "it got shorter"});
    got += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<void> File::write_all_at(const void* data, std::size_t len, std::uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  for (std::size_t put = 0; put < len;) {
    const ssize_t n = ::pwrite(h_, p + put, len - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it becomes EIO.
    if (n <= 0) return std::unexpected(core::os_error(n < 0 ? errno : EIO));
    put += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<std::uint64_t> File::size() {
  struct stat st{};
  if (::fstat(h_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<void> File::truncate(std::uint64_t size) {
  if (::ftruncate(h_, static_cast<off_t>(size)) != 0) return std::unexpected(last_error());
  return {};
}

core::Result<void> File::set_mode(std::uint32_t mode) {
  if (::fchmod(h_, static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

// Offset 0 with length 0 covers the whole file; the other builds do nothing here.
void File::will_read_sequentially() {
#ifdef ZELVO_LINUX_CALLS
  ::posix_fadvise(h_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

core::Result<void> File::sync() {
  if (::fsync(h_) != 0) return std::unexpected(last_error());
  return {};
}

core::Result<Identity> File::identity() {
  struct stat st{};
  if (::fstat(h_, &st) != 0) return std::unexpected(last_error());
  return to_identity(st);
}

core::Result<void> File::set_mtime(std::int64_t ns) {
  // times[0] is the access time, which UTIME_OMIT leaves untouched; times[1] is the modification
  // time.
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a negative ns leaves a negative remainder: -1 ns gives 0 s
  // and -1, which becomes -1 s and 999999999 here.
  if (times[1].tv_nsec < 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::futimens(h_, times) != 0) return std::unexpected(last_error());
  return {};
}

core::Result<void> File::copy_range_from(File& from, std::uint64_t from_offset, std::uint64_t to_offset, std::uint64_t len) {
#ifdef ZELVO_LINUX_CALLS
  // The kernel moves the bytes (or shares the extents): they never pass through this process.
  while (len > 0) {
    // The call advances the offsets it is given, so it gets copies, and the loop moves its own
    // offsets forward by n.
    auto in = static_cast<off_t>(from_offset);
    auto out = static_cast<off_t>(to_offset);
    const ssize_t n = ::copy_file_range(from.h_, &in, h_, &out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // These errors mean the kernel cannot copy between these files; the break keeps len at what is
    // still left, and the buffered loop below copies the rest.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (n < 0) return std::unexpected(last_error());
    // Zero before len bytes means the source ended early.
    if (n == 0) return std::unexpected(core::Error{EIO, "it got shorter"});
    from_offset += static_cast<std::uint64_t>(n);
    to_offset += static_cast<std::uint64_t>(n);
    len -= static_cast<std::uint64_t>(n);
  }
#endif
  // The buffer is at most 1 MiB and never larger than len, so after a full kernel copy it is empty
  // and the loop below is skipped.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 20)), '\0');
  while (len > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
    if (auto ok = from.read_exact_at(buf.data(), n, from_offset); !ok) return ok;
    if (auto ok = write_all_at(buf.data(), n, to_offset); !ok) return ok;
    from_offset += n;
    to_offset += n;
    len -= n;
  }
  return {};
}

// ---- Folder

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// The path is opened as given, so links anywhere in it are followed, unlike in child and descend.
core::Result<Folder> Folder::open(const std::string& path, bool create) {
  Folder f;
  f.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Only a missing folder is created. The search starts at index 1 to skip the root slash: for
  // /a/b/c it makes /a, then /a/b, then the full path.
  if (f.fd_ < 0 && errno == ENOENT && create) {
    // Parents first; a folder made meanwhile by someone else is as good.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (::mkdir(path.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    // mkdir with 0777 leaves the bits to the umask. If the last name exists as a file, EEXIST
    // passes here and the reopen fails with ENOTDIR.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    f.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (f.fd_ < 0) return std::unexpected(last_error());
  return f;
}

core::Result<Folder> Folder::child(const std::string& name, bool create) const {
  Folder f;
  // O_NOFOLLOW refuses a link at name, and O_DIRECTORY makes a file fail with ENOTDIR.
  f.fd_ = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd_ < 0 && errno == ENOENT && create) {
    // EEXIST covers a folder made meanwhile; the reopen then decides whether the name really is a
    // folder.
    if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    f.fd_ = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // link_errno turns the EMLINK that some systems give for a link into ELOOP.
  if (f.fd_ < 0) return std::unexpected(core::os_error(link_errno(errno)));
  return f;
}

core::Result<Folder> Folder::descend(const std::string& path, bool create) const {
#ifdef ZELVO_LINUX_CALLS
  // One call for the whole path where the kernel has it, with the same refusal of links.
  if (!path.empty()) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_NO_SYMLINKS refuses a link in any component, and RESOLVE_BENEATH refuses absolute
    // paths or ".." that would leave this folder.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      Folder f;
      f.fd_ = static_cast<int>(fd);
      return f;
    }
    // Older kernels and sandboxes lack the call; a missing folder may be created below.
    const bool walk = errno == ENOSYS || errno == EPERM || errno == EAGAIN || (errno == ENOENT && create);
    if (!walk) return std::unexpected(core::os_error(link_errno(errno)));
  }
#endif
  Folder at;
  // The walk starts from a duplicate, so moving each child into at never closes this folder's own
  // descriptor; for an empty path the duplicate is the result.
  at.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (at.fd_ < 0) return std::unexpected(last_error());
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // Each step opens one name below the previous folder, which closes when at is reassigned.
    auto next = at.child(path.substr(start, slash - start), create);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
    start = slash + 1;
  }
  return at;
}

core::Result<std::optional<Status>> Folder::status(const std::string& name) const {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW reports a link itself as Kind::link; only ENOENT means there is no such
  // name.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return to_status(st);
}

core::Result<File> Folder::open_file(const std::string& name, bool writable) const {
  const int fd = ::openat(fd_, name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::os_error(link_errno(errno)));
  return File(fd);
}

core::Result<File> Folder::create_file(const std::string& name) const {
  // O_EXCL with O_CREAT also fails on a link at name, even one that points nowhere; the umask
  // narrows 0666.
  const int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

core::Result<void> Folder::remove_file(const std::string& name) const {
  // Flag 0 removes only things that are not folders; a link is removed, not what it points to.
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

core::Result<void> Folder::remove_folder(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) {
    // Some systems say EEXIST for a folder that is not empty.
    return std::unexpected(core::os_error(errno == EEXIST ? ENOTEMPTY : errno));
  }
  return {};
}

core::Result<void> Folder::replace(const std::string& from, const std::string& to) const {
  // Both names are resolved in this same folder, and an existing to is replaced in one step.
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

core::Result<std::vector<Entry>> Folder::list() const {
  // fdopendir owns the descriptor it is given: give it a copy.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(core::os_error(err));
  }
  std::vector<Entry> out;
  for (;;) {
    // errno is cleared so a null from readdir can be told apart: at the end of the folder it stays
    // 0, and a failure sets it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // fd is still used after fdopendir took it over; closedir closes it on every exit below.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      const int err = errno;
      ::closedir(d);
      return std::unexpected(core::os_error(err));
    }
    out.push_back(Entry{name, to_status(st)});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(core::os_error(err));
  return out;
}

// ---- by path

core::Result<std::string> Folder::read_link(const std::string& name) const {
  // Grown until the text fits: readlinkat does not say how long it is.
  for (std::size_t size = 256;; size *= 2) {
    std::string out(size, '\0');
    const ssize_t n = ::readlinkat(fd_, name.c_str(), out.data(), out.size());
    if (n < 0) return std::unexpected(last_error());
    // A result that fills the buffer may have been cut short, so the size doubles: a 300-byte
    // target fails at 256 and fits at 512.
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
}

// to_folder is ignored because POSIX links have no kind; the target is stored as given and need
// not exist.
core::Result<void> Folder::make_link(const std::string& name, const std::string& target, bool) const {
  if (::symlinkat(target.c_str(), fd_, name.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::optional<std::uint32_t> new_file_mode() {
  // The umask can only be read by setting it, so it is set to 0 and put back; a umask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<std::uint32_t>(0666 & ~mask);
}

core::Result<std::uint64_t> free_space(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(last_error());
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  return std::uint64_t{vfs.f_bavail} * std::uint64_t{vfs.f_frsize};
}

core::Result<File> open_for_reading(const std::string& path) {
  // There is no O_NOFOLLOW, so links are followed, unlike in Folder::open_file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

core::Result<std::optional<Status>> status_following(const std::string& path) {
  struct stat st{};
  // stat follows links, so a dangling link gives ENOENT and therefore nothing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return to_status(st);
}

core::Result<std::optional<Identity>> identity_following(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return to_identity(st);
}

core::Result<void> make_private_folder(const std::string& path) {
  const auto parent = path.rfind('/');
  // parent > 0 skips a path right under the root, such as /x, whose parent needs no creating.
  if (parent != std::string::npos && parent > 0) {
    if (auto made = Folder::open(path.substr(0, parent), true); !made) return std::unexpected(made.error());
  }
  // The umask can narrow mkdir's 0700, and an existing folder keeps its own bits.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // Private even when the folder was made by hand.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

std::string join(const std::string& path, const std::string& name) {
  if (path.empty()) return name;
  if (path.back() == '/') return path + name;
  return path + "/" + name;
}

core::Result<void> write_private_file(const std::string& path, const std::string& bytes) {
  const auto slash = path.rfind('/');
  // The folder that holds path gets the same treatment as in make_private_folder: parents are
  // created, then the folder itself is made 0700.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const auto parent = dir.rfind('/');
  if (parent != std::string::npos && parent > 0) {
    if (auto made = Folder::open(dir.substr(0, parent), true); !made) return std::unexpected(made.error());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // Private even when the folder was made by hand.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(last_error());

  // The pid in the name keeps two processes from sharing one temporary file; a leftover with the
  // same name is truncated, never followed as a link.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  File f(fd);
  auto ok = f.write_all_at(bytes.data(), bytes.size(), 0);
  // 0600 whatever the umask made of it.
  if (ok) ok = f.set_mode(0600);
  // Each step runs only if the one before succeeded; syncing before the rename means the renamed
  // file already holds every byte on disk.
  if (ok) ok = f.sync();
  f.close();
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = std::unexpected(last_error());
  // On any failure the temporary file is removed, and path keeps its old contents.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

core::Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  // Links are followed, and ENOENT, from a dangling link as well, gives nothing rather than an
  // error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  File f(fd);
  std::string out;
  // The file is read in 64 KiB pieces until read returns 0, so a file that grows meanwhile is read
  // up to wherever its end is at that moment.
  char buf[65536];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace client::os

#endif  // !_WIN32
