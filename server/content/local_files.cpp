#include "server/content/local_files.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <expected>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace server::disk {

using core::Blake3;
using core::ChunkHash;
using core::ChunkStream;
using core::Error;
using core::Manifest;
using core::Result;
using core::corrupt_error;
using core::os_error;
using core::other_error;
using core::system_error_text;
using os::VerifiedFile;

namespace {

namespace fs = std::filesystem;

// Shared by every store of the process so that temporary names never repeat within it; the
// process id keeps them apart across processes.
std::atomic<std::uint64_t> COUNTER{0};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Result<void> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

// Reads a whole file; a file that grows while being read is read to its new end.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [fd](int err) -> Result<std::string> {
    ::close(fd);
    return std::unexpected(os_error(err));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno);
  std::string out(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      // Probe past the expected end so an empty or grown file is still read correctly.
      char probe[16384];
      ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n == 0) break;
      out.append(probe, static_cast<std::size_t>(n));
      len = out.size();
      continue;
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  ::close(fd);
  return out;
}

Result<Dir> open_dir(const fs::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(os_error(errno));
  return Dir(d);
}

Result<Dir> open_subdir(DIR* parent, const char* name) {
  int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return Dir(d);
}

// Returns the next entry other than "." and "..", nullptr at the end, or the read error.
Result<const dirent*> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      return nullptr;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

// Status of an entry without following links. Returns false for an entry that vanished since
// readdir (a concurrent sweep), so listings skip it rather than fail.
Result<bool> stat_entry(DIR* d, const char* name, struct stat& st) {
  if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_error(errno));
}

// Sets the modification time of a file last modified more than older_than ago to now; the
// access time is left alone. Best effort: the caller reports presence either way.
void refresh_if_older(const fs::path& path, const struct stat& st, std::chrono::seconds older_than) {
  if (!S_ISREG(st.st_mode)) return;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_mtim.tv_sec >= now.tv_sec - older_than.count()) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Result<FileTime> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999999999) {
    return std::unexpected(other_error("invalid timestamp"));
  }
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Writes all of bytes to fd in 64 KiB pieces, not in one call: the kernel sizes new
// page-cache folios by the write, and filling a few large fresh folios measured 25-35% slower
// per pushed chunk than filling many small ones (bench/README.md).
Result<void> write_pieces(int fd, std::string_view bytes) {
  constexpr std::size_t kWritePiece = 64 * 1024;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePiece));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? os_error(errno) : other_error("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Renames tmp to dest unless dest exists, so that of racing writers exactly one creates it
// (the store's count adds it once); file systems without the flag rename as before. Returns
// true if this call created dest, false if another writer stored it first (same name, same
// content). tmp stays where it is unless it was moved.
Result<bool> rename_new(const fs::path& tmp, const fs::path& dest) {
  int moved = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) moved = ::rename(tmp.c_str(), dest.c_str());
  if (moved == 0) return true;
  const int rename_err = errno;
  struct stat st{};
  if (::stat(dest.c_str(), &st) == 0) return false;
  return std::unexpected(os_error(rename_err));
}

}  // namespace

Result<LocalStore> LocalStore::open(fs::path root) {
  for (const char* sub : {"objects", "manifests", "tmp"}) {
    if (auto r = make_dirs(root / sub); !r) return std::unexpected(std::move(r.error()));
  }
  return LocalStore(std::move(root));
}

fs::path LocalStore::chunk_path(const ChunkHash& hash) const {
  // Built as one string: this runs for every hash of every /have, and each `/` append would
  // re-parse the path.
  const std::string hex = hash.to_hex();
  std::string path = root_.native();
  if (!path.empty() && path.back() != '/') path += '/';
  path.append("objects/").append(hex, 0, 2).append(1, '/').append(hex, 2);
  return fs::path(std::move(path));
}

fs::path LocalStore::manifest_path(const ChunkHash& id) const {
  return root_ / "manifests" / id.to_hex();
}

bool LocalStore::has_chunk(const ChunkHash& hash) const {
  struct stat st{};
  return ::stat(chunk_path(hash).c_str(), &st) == 0;
}

bool LocalStore::touch_chunk_if_older(const ChunkHash& hash, std::chrono::seconds older_than) const {
  fs::path path = chunk_path(hash);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  refresh_if_older(path, st, older_than);
  return true;
}

Result<bool> LocalStore::put_chunk(const ChunkHash& hash, std::string_view bytes) const {
  fs::path path = chunk_path(hash);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    refresh_if_older(path, st, kReuseRefreshAge);
    return false;
  }
  if (auto r = make_dirs(path.parent_path()); !r) return std::unexpected(std::move(r.error()));
  return write_atomic(root_, path, bytes);
}

Result<std::string> LocalStore::read_chunk(const ChunkHash& hash) const {
  fs::path path = chunk_path(hash);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(other_error("chunk " + hash.to_hex() + ": " + bytes.error().message));
  if (ChunkHash::of(*bytes) != hash) {
    return std::unexpected(corrupt_error("corrupt chunk object " + path.string()));
  }
  return std::move(*bytes);
}

namespace {

// Opens an object read-only. Without waiting, only a path whose every component is in the
// kernel's lookup cache opens; anything else (and a kernel without openat2) fails with EAGAIN.
int open_object(const char* path, DiskWait wait) {
  if (wait == DiskWait::allowed) return ::open(path, O_RDONLY | O_CLOEXEC);
  struct open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EINVAL)) errno = EAGAIN;
  return fd;
}

// Reads up to size bytes from the start of fd; fewer only at the end of the file. Without
// waiting, a page outside the page cache fails the read with EAGAIN.
Result<std::string> read_prefix(int fd, std::size_t size, DiskWait wait) {
  std::string out;
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  std::size_t len = 0;
  while (len < size) {
    struct iovec iov{out.data() + len, size - len};
    ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(len), wait == DiskWait::never ? RWF_NOWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EOPNOTSUPP) errno = EAGAIN;  // a file system that cannot say
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

// Hashes the whole file through a buffer small enough to stay in the processor's cache: on
// the machines measured this is about three times faster than hashing a mapping of the
// file, whose page-table set-up and teardown cost more than the copy saves.
Result<ChunkHash> hash_file(int fd, std::uint64_t size, DiskWait wait) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  Blake3 hasher;
  std::uint64_t off = 0;
  while (off < size) {
    struct iovec iov{buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - off))};
    ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(off), wait == DiskWait::never ? RWF_NOWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EOPNOTSUPP) errno = EAGAIN;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;  // shorter than its size said: the hash decides
    hasher.update(buf.get(), static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
  return ChunkHash::from_digest(hasher.finalize());
}

}  // namespace

namespace {

// Opens an object and checks its bytes against hash: up to small_limit bytes are read into
// memory, larger objects are hashed through a buffer and kept open to be sent. Fails with the
// errno of the failed step, or 0 when the bytes do not hash to hash.
std::expected<ChunkBody, int> load_verified(const fs::path& path, const ChunkHash& hash,
                                             std::uint64_t small_limit, DiskWait wait) {
  int fd = open_object(path.c_str(), wait);
  if (fd < 0) return std::unexpected(errno);
  VerifiedFile file(fd, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EISDIR);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (wait == DiskWait::never && size > kNoWaitMaxSize) return std::unexpected(EAGAIN);

  if (size <= small_limit) {
    auto bytes = read_prefix(fd, size, wait);
    if (!bytes) return std::unexpected(bytes.error().code);
    if (ChunkHash::of(*bytes) != hash) return std::unexpected(0);
    return ChunkBody(std::move(*bytes));
  }
  // Verified first, then sent by the kernel straight from the page cache.
  auto actual = hash_file(fd, size, wait);
  if (!actual) return std::unexpected(actual.error().code);
  if (*actual != hash) return std::unexpected(0);
  return ChunkBody(VerifiedFile(file.release(), size));
}

}  // namespace

Result<std::optional<ChunkBody>> LocalStore::load_chunk(const ChunkHash& hash, std::uint64_t small_limit,
                                                        DiskWait wait) const {
  fs::path path = chunk_path(hash);
  auto loaded = load_verified(path, hash, small_limit, wait);
  if (loaded) return std::move(*loaded);
  const int err = loaded.error();
  if (err == 0) return std::unexpected(corrupt_error("corrupt chunk object " + path.string()));
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  // Would-block keeps its code so the caller can tell it from a real failure.
  auto e = other_error("chunk " + hash.to_hex() + ": " + system_error_text(err));
  if (err == EAGAIN && wait == DiskWait::never) e.code = EAGAIN;
  return std::unexpected(std::move(e));
}

Result<ChunkBody> LocalStore::load_manifest(const ChunkHash& id, std::uint64_t small_limit) const {
  fs::path path = manifest_path(id);
  auto loaded = load_verified(path, id, small_limit, DiskWait::allowed);
  if (loaded) return std::move(*loaded);
  const int err = loaded.error();
  if (err == 0) return std::unexpected(corrupt_error("corrupt manifest " + path.string()));
  return std::unexpected(Error{err, "manifest " + id.to_hex() + ": " + system_error_text(err)});
}

Result<void> LocalStore::read_manifest_chunks(const ChunkHash& id,
                                             const std::function<void(const ChunkHash&)>& on_chunk) const {
  fs::path path = manifest_path(id);
  auto failed = [&id](int err) -> Result<void> {
    return std::unexpected(Error{err, "manifest " + id.to_hex() + ": " + system_error_text(err)});
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  VerifiedFile file(fd, 0);  // closes it
  std::unique_ptr<char[]> buf(new char[kManifestPiece]);
  Blake3 hasher;
  ChunkStream stream;
  Result<void> decoded;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kManifestPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    const std::string_view piece(buf.get(), static_cast<std::size_t>(n));
    hasher.update(piece);
    // After a decoding failure the rest is still hashed: damage reads as damage, as in
    // read_manifest, not as whatever the decoder tripped on.
    if (decoded) decoded = stream.feed(piece, on_chunk);
  }
  if (ChunkHash::from_digest(hasher.finalize()) != id) {
    return std::unexpected(corrupt_error("corrupt manifest " + path.string()));
  }
  if (decoded) decoded = stream.finish();
  if (!decoded) decoded.error().corrupt = true;
  return decoded;
}

std::size_t LocalStore::remove_stale_temps(const FileTime& cutoff) const {
  auto dir = open_dir(root_ / "tmp");
  if (!dir) return 0;
  std::size_t removed = 0;
  for (;;) {
    auto entry = next_entry(dir->get());
    if (!entry || *entry == nullptr) break;
    const char* name = (*entry)->d_name;
    struct stat st{};
    if (::fstatat(::dirfd(dir->get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = mtime_of(st);
    if (!mtime || *mtime > cutoff) continue;
    if (::unlinkat(::dirfd(dir->get()), name, 0) == 0) ++removed;
  }
  return removed;
}

Result<std::vector<ChunkEntry>> LocalStore::chunks() const {
  auto top = open_dir(root_ / "objects");
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<ChunkEntry> out;
  for (;;) {
    auto dir_entry = next_entry(top->get());
    if (!dir_entry) return std::unexpected(std::move(dir_entry.error()));
    if (*dir_entry == nullptr) break;
    const char* dir_name = (*dir_entry)->d_name;
    bool is_dir = (*dir_entry)->d_type == DT_DIR;
    if ((*dir_entry)->d_type == DT_UNKNOWN) {
      struct stat st{};
      auto found = stat_entry(top->get(), dir_name, st);
      if (!found) return std::unexpected(std::move(found.error()));
      is_dir = *found && S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;

    auto sub = open_subdir(top->get(), dir_name);
    if (!sub) return std::unexpected(std::move(sub.error()));
    for (;;) {
      auto entry = next_entry(sub->get());
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (*entry == nullptr) break;
      // The directory name carries the first two digits; anything that does not spell a hash
      // (stray files, wrong fan-out) is not a chunk.
      auto hash = ChunkHash::parse(std::string(dir_name) + (*entry)->d_name);
      if (!hash) continue;
      struct stat st{};
      auto found = stat_entry(sub->get(), (*entry)->d_name, st);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) continue;
      auto mtime = mtime_of(st);
      if (!mtime) return std::unexpected(std::move(mtime.error()));
      out.push_back(ChunkEntry{*hash, static_cast<std::uint64_t>(st.st_size), *mtime});
    }
  }
  return out;
}

Result<ChunkHash> LocalStore::put_manifest(const Manifest& m) const {
  std::string bytes = core::to_bytes(m);
  ChunkHash id = ChunkHash::of(bytes);
  if (auto r = put_manifest_bytes(id, bytes); !r) return std::unexpected(std::move(r.error()));
  return id;
}

Result<void> LocalStore::put_manifest_bytes(const ChunkHash& id, std::string_view bytes) const {
  fs::path path = manifest_path(id);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    refresh_if_older(path, st, kReuseRefreshAge);
    return {};
  }
  if (auto r = write_atomic(root_, path, bytes); !r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<Manifest> LocalStore::read_manifest(const ChunkHash& id) const {
  fs::path path = manifest_path(id);
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(other_error("manifest " + id.to_hex() + ": " + bytes.error().message));
  if (ChunkHash::of(*bytes) != id) return std::unexpected(corrupt_error("corrupt manifest " + path.string()));
  return core::from_bytes(*bytes);
}

Result<std::vector<ManifestEntry>> LocalStore::manifests() const {
  auto dir = open_dir(root_ / "manifests");
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<ManifestEntry> out;
  for (;;) {
    auto entry = next_entry(dir->get());
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) break;
    auto hash = ChunkHash::parse((*entry)->d_name);
    if (!hash) continue;
    struct stat st{};
    auto found = stat_entry(dir->get(), (*entry)->d_name, st);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    auto mtime = mtime_of(st);
    if (!mtime) return std::unexpected(std::move(mtime.error()));
    out.push_back(ManifestEntry{*hash, *mtime});
  }
  return out;
}

fs::path LocalStore::temp_path(const fs::path& root) {
  std::uint64_t n = COUNTER.fetch_add(1, std::memory_order_seq_cst);
  return root / "tmp" / (std::to_string(::getpid()) + "-" + std::to_string(n));
}

Result<bool> LocalStore::write_atomic(const fs::path& root, const fs::path& dest,
                                      std::string_view bytes) {
  fs::path tmp = temp_path(root);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Debris in tmp is never cleaned up by anything else, so a failed write takes its file along.
  auto discard = [&tmp](Error e) -> Result<bool> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (auto written = write_pieces(fd, bytes); !written) {
    ::close(fd);
    return discard(std::move(written.error()));
  }
  // Linux releases the descriptor even when close reports EINTR; any other error may mean
  // the data never made it.
  if (::close(fd) != 0 && errno != EINTR) return discard(os_error(errno));
  auto created = rename_new(tmp, dest);
  if (!created || !*created) ::unlink(tmp.c_str());
  return created;
}

Result<void> LocalStore::sync() const {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int synced = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(os_error(err));
  return {};
}

ChunkUpload::~ChunkUpload() { discard(); }

void ChunkUpload::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

void ChunkUpload::start() {
  started_ = true;
  struct stat st{};
  if (::stat(store_.chunk_path(hash_).c_str(), &st) == 0) {
    existed_ = true;
    return;
  }
  fs::path tmp = LocalStore::temp_path(store_.root());
  fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    failed_ = os_error(errno);
    return;
  }
  tmp_ = std::move(tmp);
}

void ChunkUpload::add(std::string_view part) {
  if (!started_) start();
  hasher_.update(part.data(), part.size());
  if (fd_ < 0) return;
  if (auto written = write_pieces(fd_, part); !written) {
    failed_ = std::move(written.error());
    ::close(std::exchange(fd_, -1));
  }
}

Result<ChunkUpload::Outcome> ChunkUpload::finish() {
  if (!started_) start();
  auto outcome = store();
  // Whatever happened, no temporary file outlives this call.
  discard();
  return outcome;
}

Result<ChunkUpload::Outcome> ChunkUpload::store() {
  if (ChunkHash::from_digest(hasher_.finalize()) != hash_) return Outcome::mismatch;
  if (failed_) return std::unexpected(std::move(*failed_));
  const fs::path dest = store_.chunk_path(hash_);
  if (existed_) {
    struct stat st{};
    if (::stat(dest.c_str(), &st) == 0) refresh_if_older(dest, st, kReuseRefreshAge);
    return Outcome::existed;
  }
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR; any other error may mean
  // the data never made it.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  if (auto r = make_dirs(dest.parent_path()); !r) return std::unexpected(std::move(r.error()));
  auto created = rename_new(tmp_, dest);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) return Outcome::existed;
  tmp_.clear();
  return Outcome::created;
}

}  // namespace server::disk
