/*
 * Backs up a store directory to a destination. run() waits for the sweep lock and holds it while
 * meta.sqlite is copied through the database's backup routine and the content files are copied. A
 * manifest or chunk file is copied only if the destination lacks it, and only if its bytes hash to
 * the hex its path spells. Mismatches are listed as damaged rather than failing the run. Each file
 * goes through a temporary under DEST/tmp and is renamed into place, and one syncfs flushes
 * everything at the end.
 */
#include "server/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "core/chunk_hash.hpp"
#include "core/format.hpp"
#include "server/db/backup.hpp"
#include "server/db/schema.hpp"
#include "server/gc.hpp"

namespace backup {
namespace fs = std::filesystem;
namespace {

// Pairs the errno value with a message naming the operation and the system's text for the error.
core::Error os_error_at(const std::string& what, int errnum) {
  return core::Error{errnum, what + ": " + core::system_error_text(errnum)};
}

// The whole of a store file; never through a link.
core::Result<std::string> read_file(const fs::path& p) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(os_error_at("reading " + p.string(), errno));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. Any other failure closes the descriptor and
    // reports the errno saved before close.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error_at("reading " + p.string(), e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Writes bytes to final through a temporary file in tmp, renamed into place once written.
core::Result<void> write_new(const fs::path& tmp, const fs::path& final, const std::string& bytes) {
  static unsigned counter = 0;
  // The name is built from the process id and a counter. O_EXCL then fails rather than overwriting
  // a file already there.
  const fs::path t = tmp / (std::to_string(::getpid()) + "-backup-" + std::to_string(counter++));
  const int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_at("writing " + t.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(t.c_str());
      return std::unexpected(os_error_at("writing " + t.string(), e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The temporary file sits under dest, on the same filesystem as final. The rename therefore
  // shows final either absent or whole. On failure the temporary file is removed.
  if (::rename(t.c_str(), final.c_str()) != 0) {
    const int e = errno;
    ::unlink(t.c_str());
    return std::unexpected(os_error_at("renaming into " + final.string(), e));
  }
  return {};
}

// Copies one store file named by its hash (the hex of its name's parts), unless DEST has it.
core::Result<void> copy_object(const fs::path& from, const std::string& hex, const fs::path& to, const fs::path& tmp,
                               Report& report) {
  std::error_code ec;
  // Only existence is checked, not content. An error from exists() reads as absent, so the file is
  // copied.
  if (fs::exists(to, ec)) {
    ++report.present;
    return {};
  }
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  // A file whose bytes do not hash to its name is recorded and skipped. The copy goes on with the
  // other files.
  if (core::ChunkHash::of(bytes->data(), bytes->size()).to_hex() != hex) {
    report.damaged.push_back(from.string());
    return {};
  }
  fs::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(os_error_at("creating " + to.parent_path().string(), ec.value()));
  if (auto w = write_new(tmp, to, *bytes); !w) return w;
  ++report.copied;
  report.copied_bytes += bytes->size();
  return {};
}

// Accepts only lowercase hex of exactly len characters.
bool is_hex(const std::string& s, std::size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

core::Result<void> copy_content(const fs::path& root, const fs::path& dest, Report& report) {
  const fs::path tmp = dest / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(os_error_at("creating " + tmp.string(), ec.value()));
  // Manifests, then chunks: sorted walks, so a rerun after a failure goes the same way.
  for (const auto& e : fs::directory_iterator(root / "manifests", ec)) {
    const std::string name = e.path().filename().string();
    // A manifest's name is 32 hex characters. A chunk is a 2-hex shard directory plus a 30-hex
    // file name, so its full hex is also 32. Any other entry is skipped.
    if (!is_hex(name, 32) || !e.is_regular_file()) continue;
    if (auto r = copy_object(e.path(), name, dest / "manifests" / name, tmp, report); !r) return r;
  }
  // A failure to open or advance the listing leaves the loop ended and ec set. It is reported
  // here.
  if (ec) return std::unexpected(os_error_at("listing " + (root / "manifests").string(), ec.value()));
  for (const auto& shard : fs::directory_iterator(root / "objects", ec)) {
    const std::string prefix = shard.path().filename().string();
    if (!is_hex(prefix, 2) || !shard.is_directory()) continue;
    std::error_code inner;
    for (const auto& e : fs::directory_iterator(shard.path(), inner)) {
      const std::string rest = e.path().filename().string();
      if (!is_hex(rest, 30) || !e.is_regular_file()) continue;
      if (auto r = copy_object(e.path(), prefix + rest, dest / "objects" / prefix / rest, tmp, report); !r) return r;
    }
    if (inner) return std::unexpected(os_error_at("listing " + shard.path().string(), inner.value()));
  }
  if (ec) return std::unexpected(os_error_at("listing " + (root / "objects").string(), ec.value()));
  // One flush of everything copied, before the command says it is done.
  const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_at("opening " + dest.string(), errno));
  const int rc = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error_at("syncing " + dest.string(), e));
  return {};
}

}  // namespace

core::Result<Report> run(const fs::path& root, const Options& o) {
  std::error_code ec;
  // Only a store with meta.sqlite can be backed up. Without it, nothing is created.
  if (!fs::exists(root / "meta.sqlite", ec))
    return std::unexpected(core::other_error("no meta.sqlite in " + core::quote(root.string()) + " to back up"));
  fs::create_directories(o.dest, ec);
  if (ec) return std::unexpected(os_error_at("creating " + o.dest.string(), ec.value()));
  // Backing up into the store itself is refused. An error from equivalent() counts as different
  // paths.
  if (fs::equivalent(root, o.dest, ec))
    return std::unexpected(core::other_error("the backup must go somewhere other than the store itself"));

  auto source = db::open_sqlite(root);
  if (!source) return std::unexpected(core::other_error(std::move(source.error().message)));
  // No sweep may remove what the metadata copy lists before its files are copied: wait for
  // one under way to end.
  std::optional<std::unique_ptr<db::SqliteConnection>> lock;
  // Retries once a second on a fresh connection. The wait notice is printed only on the first
  // miss, and the run gives up with kSweepRunning after 1800 waits, about half an hour.
  for (int waited = 0;; ++waited) {
    auto held = db::open_sqlite(root);
    if (!held) return std::unexpected(core::other_error(std::move(held.error().message)));
    auto taken = (*held)->try_lock_sweep();
    if (!taken) return std::unexpected(core::other_error(std::move(taken.error().message)));
    if (*taken) {
      // The connection that took the lock stays alive in `lock` until run() returns, covering both
      // the metadata copy and the content copy.
      lock = std::move(*held);
      break;
    }
    if (waited == 0) std::fprintf(stderr, "waiting for the sweep under way to end\n");
    if (waited >= 1800) return std::unexpected(core::other_error(gc::kSweepRunning));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (auto copied = db::backup_sqlite(**source, o.dest / "meta.sqlite"); !copied)
    return std::unexpected(core::other_error("backing up meta.sqlite: " + copied.error().message));
  Report report;
  // With metadata_only, only meta.sqlite is copied and the report stays empty.
  if (!o.metadata_only)
    if (auto content = copy_content(root, o.dest, report); !content) return std::unexpected(content.error());
  return report;
}

std::string report_text(const Report& r, const Options& o) {
  std::string out = "backed up meta.sqlite";
  // For example, 3 copied and 7 present gives "10 chunks and manifests (3 copied now, …; 7 already
  // there)".
  if (!o.metadata_only)
    out += " and " + std::to_string(r.copied + r.present) + " chunks and manifests (" + std::to_string(r.copied) +
           " copied now, " + core::fmt_bytes(r.copied_bytes) + "; " + std::to_string(r.present) + " already there)";
  out += " to " + o.dest.string();
  // Each damaged file gets a line of its own after the summary.
  for (const auto& d : r.damaged) out += "\ndamaged, not copied: " + d + " (run scrub)";
  return out;
}

}  // namespace backup
