#pragma once
// Manifest: the entries of one build and their canonical binary encoding ("zem1" or "zem2").
// Values are plain data; the functions are pure and safe to call from any thread.
//
// "zem1", little-endian, packed: u32 file count, then per file: u16 path length, path bytes
// (UTF-8), u32 chunk count, then per chunk 16 hash bytes and a u32 length.
// "zem2" is written only for a build zem1 cannot hold (an executable file, a link or an empty
// folder): u32 file count, per file a flags byte (1 = executable) and then a zem1 file record;
// u32 link count, per link u16 path length, path, u16 target length, target; u32 folder
// count, per empty folder u16 path length, path. docs/manifest-format.md has the details.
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
  bool executable = false;       // zem2 only

  // Returns the file's size: the sum of its chunk lengths.
  std::uint64_t size() const;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Most chunk references one manifest may hold over all its files (320 MiB of records): bounds
// what decoding and figuring a single manifest can cost, on a client as on the server.
inline constexpr std::uint64_t kMaxChunkRefs = 16777216;

// A symbolic link (zem2 only). The target is the link's own text, kept as written; whether it
// may be followed out of the build is the pulling client's decision.
struct LinkEntry {
  std::string path;    // rules as a file's path
  std::string target;  // non-empty UTF-8, no control character, at most 65535 bytes

  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

struct Manifest {
  std::vector<FileEntry> files;
  std::vector<LinkEntry> links = {};      // zem2 only
  std::vector<std::string> folders = {};  // zem2 only: folders that hold no entry of the build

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

// Returns true if m needs "zem2": an executable file, a link or an empty folder.
bool needs_zem2(const Manifest& m);

// Returns the encoding of m: "zem1" unless needs_zem2(m). Paths or targets over 65535 bytes or
// counts over 2^32-1 cannot be represented; callers that build manifests keep within those
// limits.
std::string to_bytes(const Manifest& m);

// Decodes and validates an encoding; fails (code 0), at the first fault in the order of the
// bytes, with "truncated manifest", "not a zelvo manifest", "unknown file flags in manifest",
// "manifest path is not UTF-8", "unsafe path in manifest: " + quoted path, "unusable link
// target in manifest: " + quoted link path, "manifest has more than 16777216 chunk references"
// or "trailing bytes in manifest"; then with "zem2 manifest holds nothing zem1 cannot" (a zem2
// encoding of a zem1 build, which would be a second id for it); then, over all entries in path
// order, with "duplicate path in manifest: " + quoted path, "path is both a file and a folder
// in manifest: " + quoted path (the file or link that is also a folder) or "empty folder in
// manifest holds entries: " + quoted path.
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

// Returns the size, file count and distinct chunk count of a build (links and folders are no
// files).
BuildFigures figures(const Manifest& m);

// Decodes the chunk references of an encoding (zem1 or zem2) that arrives in pieces of any
// size, holding no more of it than one chunk record. Checks the framing only (magic, counts,
// flags, truncation, trailing bytes, with from_bytes's messages), not the paths or targets: it
// reads manifests that were checked when they were accepted. Not thread-safe; one per stream.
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
  enum class Stage {
    magic, file_count, flags, path_len, path, chunk_count, chunk,
    link_count, link_path_len, link_path, target_len, target,
    folder_count, folder_path_len, folder_path, done, failed
  };

  Result<void> fail(Error e);
  // Moves to the next file record, or past the files after the last one.
  void next_file();
  void after_files();
  void next_link();
  void next_folder();
  // Starts passing over n bytes in the skipping stage skip; n may be 0.
  void skip(Stage skip, std::size_t n);
  // Leaves a skipping stage whose bytes are all passed.
  void end_skip();

  Stage stage_ = Stage::magic;
  Error error_;
  bool zem2_ = false;
  std::uint32_t files_left_ = 0;
  std::uint32_t chunks_left_ = 0;
  std::uint32_t links_left_ = 0;
  std::uint32_t folders_left_ = 0;
  std::size_t skip_left_ = 0;  // path or target bytes still to pass over
  char field_[20] = {};        // a fixed-width field split across pieces
  std::size_t field_len_ = 0;
};

}  // namespace core
