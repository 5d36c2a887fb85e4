#pragma once
// `zelvo push`: turn a directory into a build on the server. The order is fixed: ask which
// chunks the server lacks, upload those, upload the manifest, then move the stream; a build is
// registered only after all its chunks are stored.

#include <cstdint>
#include <optional>
#include <string>

#include "client/http.hpp"
#include "client/progress.hpp"
#include "client/tree.hpp"
#include "core/api.hpp"
#include "core/chunk_hash.hpp"
#include "core/error.hpp"

namespace client {

struct PushOptions {
  std::string dir;
  core::BuildMeta meta;
  std::optional<std::string> stream;
  unsigned jobs = 8;      // parallel uploads
  unsigned hashers = 1;   // threads that cut and hash files
  bool portable_names = false;  // refuse, rather than warn about, paths Windows cannot hold
  LinkMode links = LinkMode::keep;
  bool allow_empty = false;     // push a tree without files too
  bool use_cache = true;        // skip files the tree's cache shows unchanged (it is kept either way)
};

struct PushReport {
  core::ChunkHash id;
  std::uint64_t files = 0, bytes = 0;
  std::uint64_t new_chunks = 0, new_bytes = 0, reused_chunks = 0;
  std::uint64_t skipped_unread = 0;          // files the cache showed unchanged
  std::uint64_t files_read = 0, bytes_read = 0;  // what was read of the tree's files
  std::string cache_warning;                 // why the cache could not be kept, if it could not
};

// Pushes the directory; warnings (skipped files, paths Windows cannot hold) go through progress.
// Checks the login before it reads the tree. Fails naming the file or chunk and carrying the
// server's text; nothing is uploaded when a path or name would be refused, or when the tree
// holds no file and allow_empty is not set.
core::Result<PushReport> push(const Remote& remote, const PushOptions& o, Progress& progress);

}  // namespace client
