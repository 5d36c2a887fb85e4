/*
 * Makes a consistent copy of a live SQLite database at a target path without ever leaving a
 * half-written file there. The copy is written to a sibling ".partial" file through SQLite's
 * online backup and then checked with quick_check. It is closed, flushed with fsync, renamed over
 * the target, and finally the containing folder is flushed so the rename itself is on disk.
 * os_failure and sync_path turn errno failures into this layer's Error.
 */
#include "server/db/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "core/error.hpp"

namespace db {
namespace {

// Wraps an OS errno as a Fault::other usage error, prefixed with the action that failed, e.g.
// "syncing /x: <text>".
Error os_failure(const std::string& what, int errnum) {
  return usage_error(what + ": " + core::system_error_text(errnum));
}

// fsync of a file or folder by path.
Result<void> sync_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure("opening " + p.string(), errno));
  const int rc = ::fsync(fd);
  // errno is saved before close(), which may overwrite it, so the fsync failure is the one
  // reported.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_failure("syncing " + p.string(), e));
  return {};
}

}  // namespace

Result<void> backup_sqlite(SqliteConnection& from, const std::filesystem::path& to) {
  // The partial file sits beside the target, e.g. "meta.bak" gives "meta.bak.partial", so the
  // final rename stays within one folder.
  const std::filesystem::path partial = to.string() + ".partial";
  std::error_code ec;
  // Clears a partial left by an earlier failed run; the error_code is ignored, so a missing file
  // is not a failure.
  std::filesystem::remove(partial, ec);
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(partial.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<SqliteConnection> copy;
  copy.emplace(dest);  // closes the handle on every return
  if (rc != SQLITE_OK) return std::unexpected(last_error(dest, rc));

  // Copies the "main" schema of the source connection into the "main" schema of the new file.
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", from.handle(), "main");
  if (b == nullptr) return std::unexpected(last_error(dest, sqlite3_errcode(dest)));
  // All pages in one step: a writer that commits meanwhile would make SQLite start the copy
  // again. A writer holding the file only makes the step wait and retry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // The loop repeats on SQLITE_OK, which means pages remain, and on BUSY or LOCKED, with a 100 ms
  // sleep, until the 10-minute deadline. Any other code ends it, so a BUSY after the deadline
  // exits with rc still BUSY and fails below.
  do {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline));
  // finish frees the backup object and must run before either result is judged; the step's own
  // failure is reported first.
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return std::unexpected(last_error(dest, rc));
  if (finished != SQLITE_OK) return std::unexpected(last_error(dest, finished));

  {
    auto check = copy->prepare("PRAGMA quick_check");
    if (!check) return std::unexpected(check.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    // A check that returns no row gives an empty verdict, which fails the "ok" test.
    const std::string verdict = *row ? check->column_text(0) : "";
    if (verdict != "ok") return std::unexpected(usage_error("the copy of the database failed its check: " + verdict));
  }
  copy.reset();  // closed before it is synced and renamed

  // The file's data is forced to disk before the rename, so the target never names a copy whose
  // pages are still only in cache.
  if (auto s = sync_path(partial, O_RDONLY); !s) return s;
  if (::rename(partial.c_str(), to.c_str()) != 0) return std::unexpected(os_failure("renaming " + partial.string(), errno));
  // Syncing the folder makes the rename durable; a bare file name has an empty parent, so "."
  // stands for the current folder.
  return sync_path(to.parent_path().empty() ? "." : to.parent_path(), O_RDONLY | O_DIRECTORY);
}

}  // namespace db
