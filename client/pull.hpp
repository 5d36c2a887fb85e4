#pragma once
// `zelvo pull`: make a directory hold a build. Each file is assembled in a temporary file beside
// it (".NAME.zelvo-part") from what the directory already holds plus downloaded chunks, every
// one verified against its hash, and renamed over the file only when complete: an interrupted
// pull leaves every file old or new, and a rerun keeps the verified parts it finds. Last, the
// pull writes its state in .zelvo/ (known_files.hpp): each file it wrote or checked, its
// identity and its chunks, so the next pull reads only what changed since. A file
// another program holds open (on Windows) is tried again for kInUseWait before the pull gives up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/http.hpp"
#include "client/progress.hpp"
#include "client/tree.hpp"
#include "core/chunk_hash.hpp"
#include "core/error.hpp"

namespace client {

// The most components a path of a build may have: deeper nests are refused before anything is
// written (each one would be a folder to create, and a walk to follow).
inline constexpr std::size_t kMaxPathDepth = 1024;

// How long replacing a file held open by another program is tried again.
inline constexpr std::chrono::seconds kInUseWait{10};

struct PullOptions {
  std::string dir;
  std::string game, platform;
  std::optional<std::string> stream;  // exactly one of stream and build
  std::optional<std::string> build;   // build id text
  unsigned jobs = 8;                  // parallel downloads
  unsigned hashers = 1;               // threads that read what the directory holds
  bool remove_extra = false;          // --delete: remove files the build does not list
  bool portable_names = false;        // refuse a build Windows cannot hold (always so on Windows)
  bool allow_outside_links = false;   // make links that lead out of the directory too
  LinkMode links = LinkMode::keep;    // copy: files and folders in place of links
  bool keep_partial = false;          // leave the temporary files of a failed pull for a rerun
  bool use_state = true;              // trust the directory's state: skip the files it shows unchanged
  bool write_state = true;            // keep the state for the next pull (off: remove it)
};

struct PullReport {
  core::ChunkHash id;
  std::uint64_t files = 0, bytes = 0;
  std::uint64_t new_chunks = 0, new_bytes = 0, reused_chunks = 0;
  std::uint64_t removed = 0;
  std::uint64_t skipped_unread = 0;              // files the state showed unchanged
  std::uint64_t files_read = 0, bytes_read = 0;  // what was read of the directory's files
  std::string state_warning;                     // why the state could not be kept, if it could not
};

// Pulls the build; fails naming the file or chunk and carrying the server's text. Refuses,
// before writing anything, a link that leads out of the directory (unless allowed), a build
// the file system has no room for, and links this user may not make. A failed or interrupted
// pull (os::interrupted) removes its temporary files unless keep_partial is set.
core::Result<PullReport> pull(const Remote& remote, const PullOptions& o, Progress& progress);

struct VerifyReport {
  core::ChunkHash id;                  // the build the directory holds
  std::uint64_t files = 0, bytes = 0;  // of the build
  std::vector<std::string> missing, changed;  // build paths, in path order
};

// Reads every file of dir, a directory a pull filled, and checks it against the build its
// state names. Fails when dir holds no state this user's pulls wrote.
core::Result<VerifyReport> verify(const Remote& remote, const std::string& dir, unsigned hashers, Progress& progress);

// The temporary name a file is assembled under, in the same folder: ".NAME.zelvo-part", or a
// hashed name when that would be too long for the file system.
std::string part_name(const std::string& leaf);

}  // namespace client
