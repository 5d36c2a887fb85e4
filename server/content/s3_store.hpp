#pragma once
// The object store as a ContentStore: chunk objects and manifests in an S3-compatible bucket
// (objstore::S3Client), with their presence index in the metadata database (db/objects).
//
// Presence is never asked of the store: /have and "already stored" are one query of the
// index. An upload is verified first, its row claimed (pending), the object PUT, then the row
// marked stored; a crash in between leaves a pending row that the sweep treats like any
// unreferenced object. A GET fetches the whole object and verifies it before anything is
// sent, holding its bytes against a server-wide download budget. The sweep never lists the
// bucket: unreferenced rows whose lease has run out are doomed, then reaped (DeleteObjects)
// under row locks, so an upload or /have racing it either revives the row first or waits and
// writes the object again. The index needs PostgreSQL.

#include <chrono>
#include <memory>

#include "server/content/byte_budget.hpp"
#include "server/content/content_store.hpp"
#include "server/db/objects.hpp"
#include "server/db/pool.hpp"
#include "server/objstore/s3_client.hpp"

namespace server {

struct S3StoreOptions {
  // Leases older than this are refreshed when their object is used again.
  std::chrono::seconds touch_age{3600};
  // Bytes all downloads may hold at once, and how long one waits for room.
  std::uint64_t download_budget = 1024ull * 1024 * 1024;
  std::chrono::milliseconds download_wait{30'000};
};

// The lease refresh age for a sweep grace: an hour, or a quarter of a shorter grace, so a
// reused object's lease always has most of the grace left.
std::chrono::seconds touch_age_for(std::chrono::nanoseconds grace);

class S3Store final : public ContentStore {
 public:
  S3Store(std::unique_ptr<objstore::S3Client> client, db::Pool& db, S3StoreOptions options);

  objstore::S3Client& client() { return *client_; }
  db::Pool& db() { return db_; }

  std::string describe() const override;
  core::Result<void> present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) override;
  std::unique_ptr<ChunkUpload> upload(const core::ChunkHash& hash, std::optional<std::uint64_t> length) override;
  bool buffers_uploads() const override { return true; }
  core::Result<std::optional<ChunkBody>> load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                    DiskWait wait) override;
  core::Result<void> put_manifest(const core::ChunkHash& id, std::string_view bytes) override;
  core::Result<ChunkBody> load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) override;
  core::Result<void> manifest_chunks(const core::ChunkHash& id,
                                     const std::function<void(const core::ChunkHash&)>& on_chunk) override;
  core::Result<void> sync() override { return {}; }  // an S3 200 means stored
  core::Result<void> sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run,
                           GcReport& report) override;
  core::Result<db::StoreCount> count() override;
  std::uint64_t free_space() override { return 0; }

  // Writes verified bytes as the object of hash: claim, PUT, mark stored (again if a sweep
  // doomed the row meanwhile). True when this call stored it.
  core::Result<bool> store_object(db::ObjectKind kind, const core::ChunkHash& hash, std::string_view bytes);

  // Streams the object's bytes as S3Client::get_to does, unverified: the caller checks them.
  // An error with code ENOENT worded as the local store words it when there is none.
  core::Result<void> stream(db::ObjectKind kind, const core::ChunkHash& hash,
                            const std::function<bool(std::optional<std::uint64_t>)>& start,
                            const std::function<bool(std::string_view)>& part);
  // The store's key of an object.
  std::string key_of(db::ObjectKind kind, const core::ChunkHash& hash) const;

  // "s3://BUCKET/KEY" of a key, for messages.
  std::string where(std::string_view key) const;

  enum class Adoption {
    adopted,   // it had no row; read, verified and now stored, its lease from touched_at
    known,     // it has a row already
    damaged,   // it had no row and its bytes are wrong: deleted, its row pending for a push or a sweep
    vanished,  // it had no row and is gone now
  };
  // Takes an object found in the bucket into the index: a pending row first, so no sweep
  // deletes it unseen, then a verified read, then the row marked stored.
  core::Result<Adoption> adopt(db::ObjectKind kind, const core::ChunkHash& hash, std::int64_t size,
                               std::int64_t touched_at);

 private:
  // The object's verified bytes; ENOENT when it is not there.
  core::Result<std::string> fetch(db::ObjectKind kind, const core::ChunkHash& hash);
  // Dooms the expired rows of kind not in keep (sorted sort keys), then reaps every doomed
  // row; returns the rows reaped (a dry run: those it would doom).
  core::Result<std::vector<db::ObjectRow>> collect(db::ObjectKind kind,
                                                   const std::function<bool(const core::ChunkHash&)>& keep,
                                                   std::int64_t grace, bool dry_run);
  core::Result<std::vector<db::ObjectRow>> reap(db::ObjectKind kind);

  std::unique_ptr<objstore::S3Client> client_;
  db::Pool& db_;
  S3StoreOptions options_;
  ByteBudget downloads_;
};

}  // namespace server
