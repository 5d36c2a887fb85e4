#pragma once
// Cutting local files into chunks and naming each chunk by its hash, on several threads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/os/files.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"

namespace client {

// A chunk as found in a file: where it lies and what it is.
struct FoundChunk {
  std::uint64_t offset = 0;
  core::ChunkRef ref;
};

// Cuts the open file into content-defined chunks and hashes each, reading it once from its
// current position. on_bytes, when set, hears how many bytes were read. name is used in messages.
core::Result<std::vector<FoundChunk>> chunk_open_file(os::File& file, const std::string& name,
                                              const std::function<void(std::uint64_t)>& on_bytes = {});

// Opens path (following links) and chunks it.
core::Result<std::vector<FoundChunk>> chunk_file(const std::string& path, const std::string& name,
                                                const std::function<void(std::uint64_t)>& on_bytes = {});

// Runs work(i) for i in [0, count) on up to `threads` threads; stops handing out work after
// the first failure and returns the failure of the lowest index that failed.
core::Result<void> parallel_for(std::size_t count, unsigned threads,
                                const std::function<core::Result<void>(std::size_t)>& work);

}  // namespace client
