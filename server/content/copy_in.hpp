#pragma once
// migrate --to-object-store: a local store's chunk objects and manifests copied into an
// object store, each verified as it is read and recorded in the presence index like an upload,
// its lease the file's modification time, so the sweeps' grace means what it meant on disk.
// What the index already has stored is not copied again: a rerun copies only what is missing
// (copy while serving, stop, copy again, switch).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/content/local_files.hpp"
#include "server/content/s3_store.hpp"

namespace server {

struct CopyReport {
  std::string from, to;
  std::uint64_t chunks = 0, chunk_bytes = 0, manifests = 0;  // copied now
  std::uint64_t already = 0;                                 // stored there before
  std::vector<std::pair<db::ObjectKind, core::ChunkHash>> damaged;  // wrong bytes: not copied
};

// Copies every chunk object and manifest of from into to, on `threads` threads.
core::Result<CopyReport> copy_to_object_store(const disk::LocalStore& from, S3Store& to, unsigned threads = 8);

// The command's output, a line each, without line feeds.
std::vector<std::string> copy_lines(const CopyReport& r);

}  // namespace server
