#pragma once
// LocalStore: chunk objects and manifests on disk, named by their ChunkHash. Linux only
// (openat2, renameat2, preadv2, syncfs): the server's, never the client's.
//
// Thread safety: none needed. Every operation may run on any thread, at the same time as any
// other, in this process or another sharing the directory. No locks are taken: files are written
// under a unique temporary name in tmp/ (process id + process-wide counter) and renamed into
// place, so a reader sees a whole file or none, and racing writers of one hash write the same
// bytes. A LocalStore is only its root path: copy it freely.
//
// Layout under root: objects/<2 hex>/<30 hex>, manifests/<32 hex>, tmp/<pid>-<counter>.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "server/content/chunk_body.hpp"

// A namespace of its own: server::ChunkUpload is the content stores' upload interface.
namespace server::disk {

// A file's modification time.
struct FileTime {
  std::int64_t secs = 0;   // since the Unix epoch
  std::uint32_t nanos = 0;  // 0..999999999

  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// One chunk object found by LocalStore::chunks.
struct ChunkEntry {
  core::ChunkHash hash;
  std::uint64_t size = 0;
  FileTime mtime;
};

// One manifest file found by LocalStore::manifests.
struct ManifestEntry {
  core::ChunkHash hash;
  FileTime mtime;
};

// A push that reuses a stored chunk refreshes the chunk's modification time when it is older
// than this, so the sweep's one-day grace margin covers the push until its manifest is
// registered, however old the chunk and whether or not a live build still uses it.
inline constexpr std::chrono::seconds kReuseRefreshAge{3600};

// Objects larger than this are never loaded by a lookup that must not wait.
inline constexpr std::uint64_t kNoWaitMaxSize = 4 * 1024 * 1024;

// How much of a manifest read_manifest_chunks holds at a time.
inline constexpr std::size_t kManifestPiece = 1024 * 1024;

class LocalStore {
 public:
  // Creates objects/, manifests/ and tmp/ under root (with missing parents) and returns the
  // store, or the first directory-creation error unchanged.
  static core::Result<LocalStore> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Returns where the chunk's object lives; touches nothing. A server can open this path to
  // send the object without copying it.
  std::filesystem::path chunk_path(const core::ChunkHash& hash) const;

  // Returns where the manifest with this id lives; touches nothing.
  std::filesystem::path manifest_path(const core::ChunkHash& id) const;

  // Returns true if anything exists at the chunk's path; false on any error.
  bool has_chunk(const core::ChunkHash& hash) const;

  // Returns true if anything exists at the chunk's path, like has_chunk; a file last modified
  // more than older_than ago first gets its modification time set to now (metadata only, a
  // failure to do so is ignored).
  bool touch_chunk_if_older(const core::ChunkHash& hash, std::chrono::seconds older_than) const;

  // Stores bytes as the chunk's object. Returns true if this call created it, false if
  // something already existed there or a racing writer stored it first (contents not compared;
  // an object older than kReuseRefreshAge has its modification time refreshed). The caller has
  // checked that bytes hash to hash.
  core::Result<bool> put_chunk(const core::ChunkHash& hash, std::string_view bytes) const;

  // Returns the chunk's bytes after checking them against hash. Fails (code 0) with
  // "chunk <hex>: <system text>" or "corrupt chunk object <path>".
  core::Result<std::string> read_chunk(const core::ChunkHash& hash) const;

  // Opens the chunk's object and checks it against hash. Objects up to small_limit bytes are
  // read into memory; larger ones are hashed through a small buffer, and since objects never
  // change once renamed into place their descriptor can then be sent as it is. Returns nothing when no
  // object exists (ENOENT, ENOTDIR). With DiskWait::never, anything the kernel would have to
  // fetch from the disk (a path outside its lookup cache, a page outside the page cache), and
  // an object over kNoWaitMaxSize (whose hashing alone would hold the caller for
  // milliseconds), ends the attempt with code EAGAIN: try again off the event loop with
  // DiskWait::allowed. Other failures are like read_chunk's.
  core::Result<std::optional<ChunkBody>> load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                    DiskWait wait) const;

  // Removes the files in tmp/ last modified at or before cutoff: what writers killed in the
  // middle of a write left behind (a live write takes far less time than a sweep's grace).
  // Best effort: a file that cannot be removed stays for the next call. Returns how many went.
  std::size_t remove_stale_temps(const FileTime& cutoff) const;

  // Writes everything written to the file system holding the store so far (every chunk,
  // manifest and directory entry) to stable storage: syncfs(2), one call for all of them.
  core::Result<void> sync() const;

  // Lists every chunk object, unsorted; names that are not hashes are skipped.
  core::Result<std::vector<ChunkEntry>> chunks() const;

  // Stores the manifest's encoding unless already present; returns its id.
  core::Result<core::ChunkHash> put_manifest(const core::Manifest& m) const;

  // Stores bytes as the manifest with this id, like put_manifest: a manifest already present
  // is not rewritten, but one older than kReuseRefreshAge has its modification time refreshed,
  // so a sweep running before its new build is registered leaves it alone. The caller has
  // checked that bytes hash to id and are a manifest's encoding.
  core::Result<void> put_manifest_bytes(const core::ChunkHash& id, std::string_view bytes) const;

  // Returns the manifest after checking its bytes against id and decoding them. Fails (code 0)
  // with "manifest <hex>: <system text>", "corrupt manifest <path>" or the decoder's message.
  core::Result<core::Manifest> read_manifest(const core::ChunkHash& id) const;

  // Opens the manifest and checks it against id, as load_chunk(DiskWait::allowed) does a
  // chunk, to be sent as it is stored. Fails with "manifest <hex>: <system text>" carrying the
  // errno (ENOENT when there is none), or with "corrupt manifest <path>" (code 0).
  core::Result<ChunkBody> load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) const;

  // Passes the hash of every chunk reference of the stored manifest to on_chunk, in order,
  // reading the file kManifestPiece bytes at a time: memory stays flat however large the
  // manifest. Checks the bytes against id and their framing (see ChunkStream), but not the
  // path rules, which were applied when the manifest was accepted. Fails with "manifest <hex>:
  // <system text>" carrying the errno, "corrupt manifest <path>", or the decoder's message
  // (code 0); hashes passed on before a failure is found are not taken back.
  core::Result<void> read_manifest_chunks(const core::ChunkHash& id,
                                          const std::function<void(const core::ChunkHash&)>& on_chunk) const;

  // Lists every manifest file, unsorted; names that are not hashes are skipped.
  core::Result<std::vector<ManifestEntry>> manifests() const;

  // Writes bytes to a fresh file in root/tmp and renames it to dest unless dest exists.
  // Returns true if this call created dest, false if another writer stored it first. On
  // failure the temporary file is removed. No fsync: durability is left to the operating system.
  static core::Result<bool> write_atomic(const std::filesystem::path& root,
                                         const std::filesystem::path& dest, std::string_view bytes);

  // Returns a temporary path root/tmp/<pid>-<counter>, taking the next value of the
  // process-wide counter; no two calls in one process return the same name.
  static std::filesystem::path temp_path(const std::filesystem::path& root);

 private:
  explicit LocalStore(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

// One chunk arriving in parts: each part is hashed and written to a temporary file as it
// comes, so an upload is never held whole in memory. Parts may come from different threads,
// one call at a time. An upload destroyed before finish() removes its temporary file.
class ChunkUpload {
 public:
  enum class Outcome {
    created,   // stored now by this upload
    existed,   // already stored (or stored by a racing writer first); nothing written
    mismatch,  // the parts do not hash to the chunk's hash; nothing stored
  };

  // Nothing touches the disk before the first part.
  ChunkUpload(LocalStore store, const core::ChunkHash& hash) : store_(std::move(store)), hash_(hash) {}
  ~ChunkUpload();
  ChunkUpload(const ChunkUpload&) = delete;
  ChunkUpload& operator=(const ChunkUpload&) = delete;

  // Hashes part and writes it; once the object turns out to exist, or a write has failed,
  // parts are only hashed.
  void add(std::string_view part);
  // After the last part: a mismatch first, then the first failure of a write, else the
  // object stored like put_chunk (an existing one older than kReuseRefreshAge gets its time
  // refreshed). The temporary file is gone afterwards either way.
  core::Result<Outcome> finish();

 private:
  void start();
  core::Result<Outcome> store();
  void discard() noexcept;

  LocalStore store_;
  core::ChunkHash hash_;
  core::Blake3 hasher_;
  bool started_ = false;
  bool existed_ = false;
  int fd_ = -1;
  std::filesystem::path tmp_;
  std::optional<core::Error> failed_;
};

}  // namespace server::disk
