#pragma once
// CachedStore: the object store with a bounded cache of its objects on this instance's disk.
//
// Objects are named by their hash, so a cached copy is never stale: the cache needs no
// invalidation, only a bound. The cache directory has the local store's layout
// (objects/<2 hex>/<30 hex>, manifests/<32 hex>, tmp/), and a hit is served as the local
// store serves: verified on the way out, then sent from its descriptor. A miss streams the
// store's reply into a temporary file while hashing it and renames it into place only when
// the hash matches; concurrent requests for one missing object wait for that one fetch and are
// then served from the cache file. Uploads and manifests pushed through this instance are
// written through. Presence (/have), uploads and the sweep are the object store's: a reaped
// object may still be served from here, with the right bytes.
//
// Bounded by least recent use: use times live in memory, rebuilt from the files' modification
// times at start; a fill makes room before it writes, so the files stay within the budget
// (a fill with no room is sent from its temporary file and not kept). A file being sent is
// never evicted. Eviction runs on the fill's thread, which is never an event loop.
//
// Thread safety: every operation may run on any thread at once. One short lock guards the
// index; no file-system call is made under it. The directory belongs to one process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/content/content_store.hpp"
#include "server/content/local_files.hpp"
#include "server/content/s3_store.hpp"

namespace server {

// What the cache has done, for the scrape page.
struct CacheCounts {
  std::uint64_t hits = 0, misses = 0, bytes_served = 0, fills = 0, evictions = 0;
  std::uint64_t bytes = 0, objects = 0, capacity = 0;
};

class CachedStore final : public ContentStore {
 public:
  // Opens the cache in dir (created as needed), locked for this cache alone: sweeps its tmp/
  // and indexes the objects in it (removing the oldest while they exceed capacity). Fails with
  // the first file-system error, or when another cache (of any process) has the directory.
  static core::Result<std::unique_ptr<CachedStore>> open(std::unique_ptr<S3Store> store,
                                                         const std::filesystem::path& dir, std::uint64_t capacity);
  ~CachedStore() override;

  S3Store& inner() { return *store_; }
  CacheCounts counts() const;

  std::string describe() const override { return store_->describe(); }
  core::Result<void> present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) override {
    return store_->present(hashes, present);
  }
  std::unique_ptr<ChunkUpload> upload(const core::ChunkHash& hash, std::optional<std::uint64_t> length) override;
  bool buffers_uploads() const override { return true; }
  core::Result<std::optional<ChunkBody>> load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                    DiskWait wait) override;
  core::Result<void> put_manifest(const core::ChunkHash& id, std::string_view bytes) override;
  core::Result<ChunkBody> load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) override;
  core::Result<void> manifest_chunks(const core::ChunkHash& id,
                                     const std::function<void(const core::ChunkHash&)>& on_chunk) override {
    return store_->manifest_chunks(id, on_chunk);
  }
  core::Result<void> sync() override { return store_->sync(); }
  core::Result<void> sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run,
                           GcReport& report) override {
    return store_->sweep(live, grace, dry_run, report);
  }
  core::Result<db::StoreCount> count() override { return store_->count(); }
  std::uint64_t free_space() override { return 0; }

  // Enters verified bytes of an object into the cache unless it is there (or being filled)
  // already; best effort: a failure leaves the cache without it.
  void admit(db::ObjectKind kind, const core::ChunkHash& hash, std::string_view bytes);

 private:
  struct Key {
    bool manifest = false;
    core::ChunkHash hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return std::hash<core::ChunkHash>{}(k.hash) ^ k.manifest; }
  };
  // A fetch or write-through in progress, which others wait for.
  struct Fill {
    bool done = false;
    bool kept = false;  // renamed into place: waiters read the cache file
    std::optional<core::Error> error;
    int waiters = 0;
  };
  enum class State { filling, present, evicting };
  struct Entry {
    State state = State::filling;
    std::uint64_t size = 0;  // bytes of the file, or reserved for the fill
    int pins = 0;            // senders of the file
    std::shared_ptr<Fill> fill;
    std::list<Key>::iterator use;  // place in uses_, least recent first
    std::uint64_t gen = 0;         // tells a pin of this entry from one of an earlier entry
  };
  // Where a fill gets its bytes from: calls start(length) then part(piece)s, like
  // S3Client::get_to.
  using Source = std::function<core::Result<void>(const std::function<bool(std::optional<std::uint64_t>)>& start,
                                                  const std::function<bool(std::string_view)>& part)>;

  CachedStore(std::unique_ptr<S3Store> store, disk::LocalStore files, std::uint64_t capacity);

  core::Result<void> index();
  std::filesystem::path path_of(const Key& k) const;
  core::Result<std::optional<ChunkBody>> load(const Key& k, std::uint64_t small_limit, DiskWait wait);
  // Opens the present entry's file (pinned by the caller's pin), verified. Nothing when the
  // file is gone or turned out corrupt (then it is removed and its entry dropped).
  core::Result<std::optional<ChunkBody>> open_pinned(const Key& k, std::uint64_t gen, std::uint64_t small_limit,
                                                     DiskWait wait, std::shared_ptr<void> pin, bool& gone);
  // Fetches (or writes) the object into the cache, the entry already marked filling by the
  // caller. Returns the body to send for this caller, or the fill's error.
  core::Result<std::optional<ChunkBody>> fill(const Key& k, std::uint64_t gen, const Source& source,
                                              std::uint64_t small_limit, bool serve);
  Source fetch_from_store(const Key& k);
  // mu_ held: makes room for bytes more, evicting least recently used unpinned files; returns
  // false when it cannot. Victims are marked evicting; the caller removes them unlocked.
  bool make_room(std::unique_lock<std::mutex>& lock, std::uint64_t bytes);
  // A pin already counted in the entry of generation gen, given back when the token dies.
  std::shared_ptr<void> pin_token(const Key& k, std::uint64_t gen);
  void unpin(const Key& k, std::uint64_t gen);
  // The entry of k if it is still of generation gen.
  Entry* entry_of(const Key& k, std::uint64_t gen);
  // mu_ held: drops an entry from the index and its bytes from the count.
  void erase(std::unordered_map<Key, Entry, KeyHash>::iterator it);

  std::unique_ptr<S3Store> store_;
  disk::LocalStore files_;
  int lock_fd_ = -1;  // holds the directory's lock for the life of the cache
  const std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a fill finished or an eviction went
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::list<Key> uses_;
  std::uint64_t bytes_ = 0;  // mu_: files present plus reservations of fills
  std::uint64_t evicting_bytes_ = 0;  // mu_: of those, files being removed now
  std::uint64_t next_gen_ = 1;        // mu_
  std::atomic<std::uint64_t> hits_{0}, misses_{0}, bytes_served_{0}, fills_{0}, evictions_{0};
};

}  // namespace server
