#pragma once
// Manifest: the file list of one build and its canonical binary encoding ("zem1").
// Values are plain data; the functions are pure and safe to call from any thread.
//
// Encoding, little-endian, packed: "zem1", u32 file count, then per file: u16 path length,
// path bytes (UTF-8), u32 chunk count, then per chunk 16 hash bytes and a u32 length.
// The encoding is canonical, so decoding then re-encoding gives back the same bytes and id.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Most chunk references one manifest may hold over all its files (320 MiB of records): bounds
// what decoding and figuring a single manifest can cost, on a client as on the server.
inline constexpr std::uint64_t kMaxChunkRefs = 16777216;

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

// Decodes and validates an encoding; fails (code 0), at the first fault in the order of the
// bytes, with "truncated manifest", "not a zelvo manifest", "manifest path is not UTF-8",
// "unsafe path in manifest: " + quoted path, "manifest has more than 16777216 chunk references"
// or "trailing bytes in manifest"; then, over the whole file list in path order, with
// "duplicate path in manifest: " + quoted path or "path is both a file and a folder in
// manifest: " + quoted path (the one that is also a folder).
Result<Manifest> from_bytes(std::string_view bytes);

// Checks an encoding exactly as from_bytes does (same faults, same messages) without building
// the manifest, and returns the build's figures. Works in place on the bytes: besides them it
// holds one 32-bit offset per file, then one 64-bit key per chunk reference.
Result<BuildFigures> check_manifest(std::string_view bytes);

// Returns true if path is a relative path that stays inside the build directory on Unix and
// Windows: non-empty, no "\" or ":", no control character (has_control_char: C0, DEL, C1,
// bidirectional overrides), no leading "/", no empty, "." or ".." component. Whether a
// client's file system can create it is for that client to decide.
bool is_safe_path(std::string_view path);

// Returns the size, file count and distinct chunk count of a build.
BuildFigures figures(const Manifest& m);

// Decodes the chunk references of an encoding that arrives in pieces of any size, holding no
// more of it than one chunk record. Checks the framing only (magic, counts, truncation,
// trailing bytes, with from_bytes's messages), not the paths: it reads manifests that were
// checked when they were accepted. Not thread-safe; one per stream of bytes.
class ChunkStream {
 public:
  // Decodes piece, calling on_chunk with every chunk hash completed in it, in order. After a
  // failure the stream stays failed.
  Result<void> feed(std::string_view piece, const std::function<void(const ChunkHash&)>& on_chunk);
  // The same, passing each chunk reference whole: its hash and its length.
  Result<void> feed_refs(std::string_view piece, const std::function<void(const ChunkRef&)>& on_ref);

  // Returns success if the bytes fed so far are one whole encoding, "truncated manifest" if
  // they stop short, or the failure feed reported.
  Result<void> finish() const;

 private:
  enum class Stage { magic, file_count, path_len, path, chunk_count, chunk, done, failed };

  Result<void> fail(Error e);
  // Moves to the next file record, or to the end after the last one.
  void next_file();

  Stage stage_ = Stage::magic;
  Error error_;
  std::uint32_t files_left_ = 0;
  std::uint32_t chunks_left_ = 0;
  std::size_t skip_left_ = 0;  // path bytes still to pass over
  char field_[20] = {};        // a fixed-width field split across pieces
  std::size_t field_len_ = 0;
};

}  // namespace core
