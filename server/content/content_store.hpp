#pragma once
// ContentStore: where chunk objects and manifests live, as the chunk and manifest endpoints,
// the sweep and the dashboard see it. Two stores implement it: the local store (a directory,
// the default) and an S3-compatible object store with its presence index in the metadata
// database. Nothing outside them knows which one runs.
//
// Both keep the same promises: an object appears whole or not at all; what is read is
// verified against its hash before anyone sees it; an object in use by a push in progress
// (reported present by `present`, or just uploaded) outlives any sweep for at least the
// sweep's grace. Thread safety: every operation may run on any thread at the same time as
// any other; none may run on an event loop unless it says so.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "server/content/chunk_body.hpp"
#include "server/db/gc.hpp"
#include "server/db/store_count.hpp"
#include "server/gc_report.hpp"

namespace server {

// One chunk arriving in parts, from any threads, one call at a time.
class ChunkUpload {
 public:
  enum class Outcome {
    created,   // stored now by this upload
    existed,   // already stored; nothing written
    mismatch,  // the parts do not hash to the chunk's hash; nothing stored
  };
  virtual ~ChunkUpload() = default;
  virtual void add(std::string_view part) = 0;
  // The whole body at once, instead of add() calls.
  virtual void add_all(std::string body) { add(body); }
  // After the last part: a mismatch first, then the first failure to store it.
  virtual core::Result<Outcome> finish() = 0;
};

// What the sweep hands the store once the live builds are known.
struct LiveSet {
  const db::IdSet& builds;  // manifests to keep
  std::span<const std::pair<std::uint64_t, std::uint64_t>> chunks;  // sort keys, sorted, no repeats
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // Where the content lives, for the serving line: a directory, or s3://BUCKET/PREFIX.
  virtual std::string describe() const = 0;

  // Sets present[i] when chunk hashes[i] is stored; a stored chunk whose lease is old gets it
  // refreshed, so a sweep leaves it alone while the push that asked goes on.
  virtual core::Result<void> present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) = 0;

  // An upload of the chunk; length is the body's, when known.
  virtual std::unique_ptr<ChunkUpload> upload(const core::ChunkHash& hash, std::optional<std::uint64_t> length) = 0;
  // True when an upload holds the whole body in memory until it finishes: the request must
  // then lease all of it from the server's budget, not a part at a time.
  virtual bool buffers_uploads() const = 0;

  // The chunk's bytes (or an open file of them), verified; nothing when it is not stored.
  // With DiskWait::never this may run on an event loop: anything that would wait fails with
  // code EAGAIN. Fails with "corrupt chunk object WHERE" (corrupt) when the bytes are wrong.
  virtual core::Result<std::optional<ChunkBody>> load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                            DiskWait wait) = 0;

  // Stores a manifest's bytes (checked by the caller against id), refreshing its lease when
  // it is stored already.
  virtual core::Result<void> put_manifest(const core::ChunkHash& id, std::string_view bytes) = 0;

  // The manifest's bytes, verified; an error with code ENOENT when there is none.
  virtual core::Result<ChunkBody> load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) = 0;

  // Passes every chunk reference of the stored manifest to on_chunk, in order (see
  // disk::LocalStore::read_manifest_chunks for the failures).
  virtual core::Result<void> manifest_chunks(const core::ChunkHash& id,
                                             const std::function<void(const core::ChunkHash&)>& on_chunk) = 0;

  // Makes everything stored so far durable before a build that names it is registered.
  virtual core::Result<void> sync() = 0;

  // The sweep's store phase: removes the manifests and chunks outside live whose grace has
  // passed (a dry run only counts them) and fills the chunk figures of report. A removal
  // error ends it; what was removed stays removed.
  virtual core::Result<void> sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run,
                                   GcReport& report) = 0;

  // Counts the stored chunks and their bytes the slow way (a walk of the directory, a query
  // of the index), for the dashboard before anything has counted them.
  virtual core::Result<db::StoreCount> count() = 0;

  // Bytes still free for the store; 0 when unknown (an object store).
  virtual std::uint64_t free_space() = 0;
};

}  // namespace server
