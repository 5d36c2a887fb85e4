#pragma once
// What the client remembers of files between runs: for each path, the file's identity when it
// was last seen and the chunks it held then. A push keeps one such set per source tree in the
// cache folder (so unchanged files are not read again); a pull keeps one in the directory it
// fills, under .zelvo/ (so files it wrote and nobody touched since are not read again).
// Both are sealed (sealed.hpp), written whole to a temporary file and renamed into place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/os/files.hpp"
#include "client/sealed.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"

namespace client {

struct KnownFile {
  os::Identity id;
  std::vector<core::ChunkRef> chunks;  // what it held: their lengths add up to id.size
};

struct KnownSet {
  std::string subject;    // the push's source tree, or the build a pull wrote
  std::int64_t seen_at = 0;  // wall clock (ns since 1970) before the first file was looked at
  std::unordered_map<std::string, KnownFile> files;
};

// How close to seen_at a modification time must be for the file to count as changed, whatever
// its identity: a file written again within the same tick of the file system's clock keeps its
// time. Two seconds covers the coarsest clocks in use (FAT).
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// Returns true if a file seen with id at seen_at can be trusted to be unchanged while its
// identity stays the same: its modification time lies clearly before seen_at.
inline bool settled(const os::Identity& id, std::int64_t seen_at) { return id.mtime_ns < seen_at - kRacyWindowNs; }

// The wall clock, nanoseconds since 1970.
std::int64_t wall_clock_ns();

// The bytes of set, sealed under key; kind names what it is ("push cache", "pull state").
std::string encode_known(const Key& key, std::string_view kind, const KnownSet& set);
// The set in bytes, or nothing when they are not a set of this kind and version sealed under
// key, or are malformed in any way (lengths that do not add up, chunks of impossible sizes).
std::optional<KnownSet> decode_known(const Key& key, std::string_view kind, std::string_view bytes);

// The most bytes a remembered set is read from: larger ones are ignored.
inline constexpr std::uint64_t kMaxKnownBytes = 256ull << 20;

// dir as an absolute, normalised path: what names a source tree's cache.
std::string absolute_root(const std::string& dir);

// The cache of the source tree root (its absolute path), or nothing when there is none that
// this user wrote for this tree and this version.
std::optional<KnownSet> load_push_cache(const Key& key, const std::string& root);
// Writes the cache of root, and drops the caches of trees pushed least recently beyond the
// most the folder keeps.
core::Result<void> save_push_cache(const Key& key, const std::string& root, const KnownSet& set);

// The folder a pulled directory keeps its state in, and the name of the state file there.
inline constexpr const char* kStateFolder = ".zelvo";
inline constexpr const char* kStateFile = "state";

// The state a pulled directory holds: subject is the build id's text. damaged is set when a
// state file is there but cannot be trusted.
std::optional<KnownSet> load_pull_state(const Key& key, const os::Folder& root, bool& damaged);
// Writes the state, whole then renamed over the old one; never through a link.
core::Result<void> save_pull_state(const Key& key, const os::Folder& root, const KnownSet& set);
// Removes the state: the directory no longer says which build it holds.
void remove_pull_state(const os::Folder& root);

}  // namespace client
