#pragma once
// Manifest: the file list of one build and its canonical binary encoding ("zem1").
// Values are plain data; the functions are pure and safe to call from any thread.
//
// Encoding, little-endian, packed: "zem1", u32 file count, then per file: u16 path length,
// path bytes (UTF-8), u32 chunk count, then per chunk 16 hash bytes and a u32 length.
// The encoding is canonical, so decoding then re-encoding gives back the same bytes and id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"

namespace core {

// One piece of a file: the chunk's hash and its length in bytes.
struct ChunkRef {
  ChunkHash hash;
  std::uint32_t len = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct FileEntry {
  std::string path;              // relative, "/"-separated, UTF-8
  std::vector<ChunkRef> chunks;  // the file is their concatenation, in order

  // Returns the file's size: the sum of its chunk lengths.
  std::uint64_t size() const;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Manifest {
  std::vector<FileEntry> files;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// What the build registry records about a manifest.
struct BuildFigures {
  std::uint64_t size = 0;    // sum of all chunk lengths of all files
  std::uint64_t files = 0;   // number of file entries
  std::uint64_t chunks = 0;  // number of distinct chunk hashes

  friend bool operator==(const BuildFigures&, const BuildFigures&) = default;
};

// Decoder cursor over untrusted input; never reads past the end.
class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}

  // Returns the next n bytes and advances, or fails with "truncated manifest" without moving.
  Result<std::string_view> take(std::size_t n);

  // Returns how many bytes are left.
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// Returns the encoding of m. Paths over 65535 bytes or counts over 2^32-1 cannot be represented;
// callers that build manifests keep within those limits.
std::string to_bytes(const Manifest& m);

// Decodes and validates an encoding; fails (code 0) with "truncated manifest",
// "not a zelvo manifest", "manifest path is not UTF-8", "unsafe path in manifest: " + quoted
// path, or "trailing bytes in manifest".
Result<Manifest> from_bytes(std::string_view bytes);

// Returns true if path is a relative path that stays inside the build directory on Unix and
// Windows: non-empty, no "\" or ":", no leading "/", no empty, "." or ".." component.
bool is_safe_path(std::string_view path);

// Returns the size, file count and distinct chunk count of a build.
BuildFigures figures(const Manifest& m);

}  // namespace core
