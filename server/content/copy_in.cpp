/*
 * Copies a local store's chunk objects and manifests into an object store: both kinds are listed,
 * those the presence index already marks stored are dropped, and the rest are read, hashed and
 * uploaded on several threads. A file whose bytes do not hash to its name is recorded as damaged
 * and skipped, not failed. A newly stored object gets its lease set to the file's modification
 * time. Worker threads share the report's counters and damaged list under one mutex, and
 * copy_lines turns the finished report into the command's output.
 */
#include "server/content/copy_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "core/format.hpp"
#include "server/content/parallel.hpp"

namespace server {

namespace {

using Kind = db::ObjectKind;

// The whole file and its modification time (seconds).
core::Result<std::pair<std::string, std::int64_t>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::os_error(errno));
  struct stat st{};
  std::string bytes;
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte read before st_size bytes have arrived means the file shrank since fstat; it
      // fails with EIO rather than returning short bytes.
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // The descriptor is closed before any error is returned, so every path releases it.
  if (err != 0) return std::unexpected(core::os_error(err));
  return std::pair{std::move(bytes), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

core::Result<CopyReport> copy_to_object_store(const disk::LocalStore& from, S3Store& to, unsigned threads) {
  CopyReport report;
  report.from = from.root().string();
  report.to = to.describe();
  auto chunks = from.chunks();
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  auto manifests = from.manifests();
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  // What the index has stored already is skipped unread, its lease left as it is.
  std::unordered_set<core::ChunkHash> stored_chunks, stored_manifests;
  // The index is read once per kind; only rows in the stored state count, so an object in any
  // other state is copied again.
  for (auto [kind, into] : {std::pair{Kind::chunk, &stored_chunks}, std::pair{Kind::manifest, &stored_manifests}}) {
    auto read = to.db().with([&](db::Connection& c) {
      return db::index_rows(c, kind, [&](const db::IndexRow& r) {
        if (r.state == db::kStateStored) into->insert(r.hash);
      });
    });
    if (!read) return std::unexpected(core::other_error(read.error().message));
  }
  std::vector<std::pair<Kind, core::ChunkHash>> all;
  for (const auto& c : *chunks) {
    if (stored_chunks.contains(c.hash)) ++report.already;
    else all.emplace_back(Kind::chunk, c.hash);
  }
  for (const auto& m : *manifests) {
    if (stored_manifests.contains(m.hash)) ++report.already;
    else all.emplace_back(Kind::manifest, m.hash);
  }

  std::mutex mu;
  auto copied = in_parallel(all.size(), threads, [&](std::size_t i) -> core::Result<void> {
    const auto& [kind, hash] = all[i];
    const auto path = kind == Kind::chunk ? from.chunk_path(hash) : from.manifest_path(hash);
    auto file = read_whole(path);
    // Removed by a sweep of a server still running since the listing: nothing to copy.
    if (!file && file.error().not_found()) return {};
    if (!file) return std::unexpected(core::other_error(path.string() + ": " + file.error().message));
    // Wrong bytes are collected under the mutex and the worker returns success, so damage never
    // stops the other copies.
    if (core::ChunkHash::of(file->first) != hash) {
      std::lock_guard lock(mu);
      report.damaged.emplace_back(kind, hash);
      return {};
    }
    auto stored = to.store_object(kind, hash, file->first);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The lease is aged only when this call stored the object; one already stored keeps the lease
    // it has.
    if (*stored) {
      auto aged = to.db().with([&](db::Connection& c) { return db::set_touched(c, kind, hash, file->second); });
      if (!aged) return std::unexpected(core::other_error(aged.error().message));
    }
    std::lock_guard lock(mu);
    // An object another writer stored between the listing and now is counted as already there, not
    // as copied.
    if (!*stored) {
      ++report.already;
    } else if (kind == Kind::chunk) {
      ++report.chunks;
      report.chunk_bytes += file->first.size();
    } else {
      ++report.manifests;
    }
    return {};
  });
  // A worker's error discards the partial report and is returned in its place.
  if (!copied) return std::unexpected(std::move(copied.error()));
  return report;
}

std::vector<std::string> copy_lines(const CopyReport& r) {
  std::vector<std::string> lines;
  lines.push_back("copied " + std::to_string(r.chunks) + " chunk objects (" + core::fmt_bytes(r.chunk_bytes) + ") and " +
                  std::to_string(r.manifests) + " manifests from " + core::quote(r.from) + " to " + r.to + "; " +
                  std::to_string(r.already) + " were there already");
  // After the summary line, one line per damaged object, naming its kind and hash.
  for (const auto& [kind, hash] : r.damaged)
    lines.push_back("damaged: " + std::string(kind == Kind::chunk ? "chunk " : "manifest ") + hash.to_hex() +
                    " (not copied)");
  return lines;
}

}  // namespace server
