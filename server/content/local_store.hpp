#pragma once
// The local store as a ContentStore: chunk objects and manifests in a directory
// (disk::LocalStore), the default and the reference behaviour. A push's chunks are protected
// by their files' modification times, refreshed when reused; the sweep walks the directory.

#include <memory>

#include "server/content/content_store.hpp"
#include "server/content/local_files.hpp"

namespace server {

class LocalContentStore final : public ContentStore {
 public:
  explicit LocalContentStore(disk::LocalStore store) : store_(std::move(store)) {}

  const disk::LocalStore& files() const { return store_; }

  std::string describe() const override;
  core::Result<void> present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) override;
  std::unique_ptr<ChunkUpload> upload(const core::ChunkHash& hash, std::optional<std::uint64_t> length) override;
  bool buffers_uploads() const override { return false; }
  core::Result<std::optional<ChunkBody>> load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                    DiskWait wait) override;
  core::Result<void> put_manifest(const core::ChunkHash& id, std::string_view bytes) override;
  core::Result<ChunkBody> load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) override;
  core::Result<void> manifest_chunks(const core::ChunkHash& id,
                                     const std::function<void(const core::ChunkHash&)>& on_chunk) override;
  core::Result<void> sync() override;
  core::Result<void> sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run,
                           GcReport& report) override;
  core::Result<db::StoreCount> count() override;
  std::uint64_t free_space() override;

 private:
  disk::LocalStore store_;
};

// Returns now minus grace, to the nanosecond: files modified later than this are kept.
disk::FileTime grace_cutoff(std::chrono::system_clock::time_point now, std::chrono::nanoseconds grace);

}  // namespace server
