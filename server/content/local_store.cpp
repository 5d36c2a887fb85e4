/*
 * Adapts disk::LocalStore to the ContentStore interface and implements the sweep that deletes
 * unreferenced manifests and chunk objects. Most methods forward straight to the disk store, and
 * uploads are wrapped so disk outcomes map onto the interface's outcomes. The sweep first deletes
 * manifests that are neither in live.builds nor newer than the grace cutoff. It then sorts the
 * chunk objects by sort_key, walks them in step with the sorted live.chunks, and tallies kept and
 * removed ones in the report. A file is deleted only after a fresh stat still shows its time at or
 * before the cutoff, so a push that refreshed it in the meantime keeps it.
 */
#include "server/content/local_store.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace server {

namespace {

class LocalUpload final : public ChunkUpload {
 public:
  LocalUpload(disk::LocalStore store, const core::ChunkHash& hash) : upload_(std::move(store), hash) {}
  void add(std::string_view part) override { upload_.add(part); }
  // Errors from the disk upload pass through unchanged. Each disk outcome maps to the interface
  // outcome of the same name, and mismatch leaves the switch and is returned after it.
  core::Result<Outcome> finish() override {
    auto done = upload_.finish();
    if (!done) return std::unexpected(std::move(done.error()));
    switch (*done) {
      case disk::ChunkUpload::Outcome::created: return Outcome::created;
      case disk::ChunkUpload::Outcome::existed: return Outcome::existed;
      case disk::ChunkUpload::Outcome::mismatch: break;
    }
    return Outcome::mismatch;
  }

 private:
  disk::ChunkUpload upload_;
};

// Deletes an unreferenced chunk object or manifest unless it was modified after the cutoff
// since the listing: a push reusing it refreshes its time (LocalStore::touch_chunk_if_older,
// put_chunk, put_manifest_bytes), and must not lose it to a listing taken just before.
// Returns false when the file is kept.
core::Result<bool> delete_unless_refreshed(const std::filesystem::path& path, const disk::FileTime& cutoff) {
  struct stat st{};
  // If stat fails, for instance because the file is already gone, the unlink below is still
  // attempted and its error is returned.
  if (::stat(path.c_str(), &st) == 0) {
    disk::FileTime now_mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    // Only a time strictly later than the cutoff counts as refreshed. An equal time is deleted,
    // the same test sweep applies to the listing.
    if (now_mtime > cutoff) return false;
  }
  // A file already gone (another sweep) is an error like any other.
  if (::unlink(path.c_str()) != 0) return std::unexpected(core::os_error(errno));
  return true;
}

}  // namespace

disk::FileTime grace_cutoff(std::chrono::system_clock::time_point now, std::chrono::nanoseconds grace) {
  using namespace std::chrono;
  const nanoseconds t = duration_cast<nanoseconds>(now.time_since_epoch()) - grace;
  // floor, rather than truncation toward zero, keeps nanos within 0..999999999 when t is negative:
  // t = -1.5 s gives secs = -2 and nanos = 500000000.
  const seconds secs = floor<seconds>(t);
  return disk::FileTime{secs.count(), static_cast<std::uint32_t>((t - secs).count())};
}

std::string LocalContentStore::describe() const { return store_.root().string(); }

core::Result<void> LocalContentStore::present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) {
  // Lookup errors count as absent, so this call never fails. A chunk found and older than
  // kReuseRefreshAge gets its time refreshed, so the sweep's grace covers a push that relies on
  // this answer.
  present.assign(hashes.size(), false);
  for (std::size_t i = 0; i < hashes.size(); ++i)
    present[i] = store_.touch_chunk_if_older(hashes[i], disk::kReuseRefreshAge);
  return {};
}

std::unique_ptr<ChunkUpload> LocalContentStore::upload(const core::ChunkHash& hash, std::optional<std::uint64_t>) {
  // The length hint is ignored because the disk upload streams each part to a temporary file
  // whatever its size.
  return std::make_unique<LocalUpload>(store_, hash);
}

core::Result<std::optional<ChunkBody>> LocalContentStore::load_chunk(const core::ChunkHash& hash,
                                                                     std::uint64_t small_limit, DiskWait wait) {
  return store_.load_chunk(hash, small_limit, wait);
}

core::Result<void> LocalContentStore::put_manifest(const core::ChunkHash& id, std::string_view bytes) {
  return store_.put_manifest_bytes(id, bytes);
}

core::Result<ChunkBody> LocalContentStore::load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) {
  return store_.load_manifest(id, small_limit);
}

core::Result<void> LocalContentStore::manifest_chunks(const core::ChunkHash& id,
                                                      const std::function<void(const core::ChunkHash&)>& on_chunk) {
  return store_.read_manifest_chunks(id, on_chunk);
}

core::Result<void> LocalContentStore::sync() { return store_.sync(); }

core::Result<void> LocalContentStore::sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run,
                                            GcReport& report) {
  // The cutoff is taken once, so manifests and chunks are judged against the same instant.
  const disk::FileTime limit = grace_cutoff(std::chrono::system_clock::now(), grace);
  auto manifests = store_.manifests();
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  for (const auto& m : *manifests) {
    // A dry run skips manifests entirely; the report counts only chunks.
    if (dry_run || live.builds.contains(m.hash) || m.mtime > limit) continue;
    if (auto removed = delete_unless_refreshed(store_.manifest_path(m.hash), limit); !removed)
      return std::unexpected(std::move(removed.error()));
  }

  auto objects = store_.chunks();
  if (!objects) return std::unexpected(std::move(objects.error()));
  // In the live set's order, which is also the order of the object directories.
  std::sort(objects->begin(), objects->end(), [](const disk::ChunkEntry& a, const disk::ChunkEntry& b) {
    return core::sort_key(a.hash) < core::sort_key(b.hash);
  });
  // The merge works only if live.chunks is ascending by sort_key. next_live only moves forward, so
  // the walk is linear after the sort.
  auto next_live = live.chunks.begin();
  for (const auto& chunk : *objects) {
    const auto key = core::sort_key(chunk.hash);
    while (next_live != live.chunks.end() && *next_live < key) ++next_live;
    const bool referenced = next_live != live.chunks.end() && *next_live == key;
    // An unreferenced chunk newer than the cutoff is kept, which covers pushes whose manifests are
    // not yet registered. In a dry run an old unreferenced chunk keeps keep false and is reported
    // as removed.
    bool keep = referenced || chunk.mtime > limit;
    if (!keep && !dry_run) {
      auto deleted = delete_unless_refreshed(store_.chunk_path(chunk.hash), limit);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      // A false result means a fresh stat found the file refreshed since the listing, so it is
      // counted as kept.
      keep = !*deleted;
    }
    if (keep) {
      ++report.kept_chunks;
      report.kept_bytes += chunk.size;
    } else {
      ++report.removed_chunks;
      report.removed_bytes += chunk.size;
    }
  }
  // Leftovers of writes cut off by a crash; nothing else ever removes them.
  if (!dry_run) store_.remove_stale_temps(limit);
  return {};
}

core::Result<db::StoreCount> LocalContentStore::count() {
  auto chunks = store_.chunks();
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  db::StoreCount c{static_cast<std::int64_t>(chunks->size()), 0};
  for (const auto& e : *chunks) c.bytes += static_cast<std::int64_t>(e.size);
  return c;
}

std::uint64_t LocalContentStore::free_space() {
  struct statfs st{};
  // A statfs failure reports 0 bytes free. f_bavail counts only the blocks available to
  // unprivileged processes.
  if (::statfs(store_.root().c_str(), &st) != 0) return 0;
  // Some file systems report no fragment size; their blocks are the unit then.
  const auto unit = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

}  // namespace server
