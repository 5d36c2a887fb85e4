#pragma once
// Which of many chunk hashes the store holds, asked once per distinct hash: a manifest or a
// /have body may name one chunk millions of times. Safe from any thread but the event loops
// (asking waits on the store).

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"

namespace server::api {

// Sets present[i] when the store holds hashes[i] (ContentStore::present).
using AskPresent = std::function<core::Result<void>(std::span<const core::ChunkHash> hashes, std::vector<bool>& present)>;

struct MissingChunks {
  std::size_t distinct = 0;  // chunks the store lacks, each counted once
  core::ChunkHash first;     // the first of them in the manifest's order (when distinct > 0)
};

// Returns which chunks a checked manifest names that the store lacks. Holds one hash per
// reference (16 bytes for every 20 of the manifest) and asks each distinct hash once, in
// batches. Fails with the store's error, or the manifest's framing fault.
core::Result<MissingChunks> missing_chunks(std::string_view manifest, const AskPresent& ask);

// Moves the 16-byte hashes of body (concatenated) that the store lacks to its front, in their
// order, repeats included, and returns how many bytes they take. Holds one copy of the body's
// distinct hashes and asks each once, in batches.
core::Result<std::size_t> keep_missing(std::string& body, const AskPresent& ask);

}  // namespace server::api
