#pragma once
// Content-defined chunking: where a file is cut into chunks. A gear rolling hash over the last
// 64 bytes decides each cut, so equal content is cut the same way wherever it sits in a file,
// and an insertion moves only the cuts near it; identical chunks then share one object.
// The cut rule is part of the content model: changing it makes every client re-upload.
// Pure functions, safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core {

inline constexpr std::size_t kMinChunk = 256 * 1024;
inline constexpr std::size_t kAvgChunk = 1024 * 1024;
inline constexpr std::size_t kMaxChunk = 4 * 1024 * 1024;

// Returns the length of the chunk that starts at data[0]. data must hold the next kMaxChunk
// bytes of the file, or all that remain of it when fewer. The result is data.size() when that
// is at most kMinChunk; otherwise it lies in [kMinChunk, min(data.size(), kMaxChunk)].
std::size_t next_cut(std::span<const std::uint8_t> data);

// Returns the chunk lengths of a whole file held in memory, in order (none for empty input).
std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data);

}  // namespace core
