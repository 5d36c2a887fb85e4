/*
 * Tests the manifest codec by building byte strings by hand and passing them to three readers:
 * from_bytes, which decodes a whole Manifest; check_manifest, which validates in place and returns
 * BuildFigures; and ChunkStream, which takes input in pieces and reports chunk hashes. The tests
 * require the three to agree on whether input is accepted and on the exact error message, and
 * require the figures and hashes to match those of the decoded manifest. Encoding goes through
 * to_bytes, and round trips require re-encoding to give the same bytes. A zem1 file is "zem1", a
 * le32 file count, and then for each file a le16 path length, the path, a le32 chunk count and
 * 20-byte chunk records (16 hash bytes plus a le32 length); zem2 adds a flag byte per file,
 * followed by link and folder lists. Under AddressSanitizer, allocation hooks record the largest
 * single request, so the tests can show that hostile counts never drive a large reservation.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships the library but not this header): called on every
// allocation, which lets a test see the largest single request.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
// Defined only when AddressSanitizer is detected; without it the hook code compiles out and
// decode_watched reports a largest allocation of 0.
#define ZELVO_TRACK_ALLOCATIONS 1
#endif

namespace {

using core::ChunkHash;
using core::ChunkRef;
using core::FileEntry;
using core::Manifest;

// Short helper so fixtures can name distinct hashes by a seed string.
ChunkHash hash_of(std::string_view s) { return ChunkHash::of(s); }

// Writes v lowest byte first; for example 0x01020304 becomes the bytes 04 03 02 01, the order
// LayoutIsLittleEndianAndPacked expects for a chunk length.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Two bytes, low first; a path length of 5 becomes "\x05\0".
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// One file record, written by hand so the tests do not trust the encoder.
std::string file_record(std::string_view path, std::uint32_t chunk_count, std::string_view chunks = "") {
  // A well-formed record needs chunks of exactly 20 * chunk_count bytes; several tests pass fewer
  // on purpose to provoke truncation.
  return le16(static_cast<std::uint16_t>(path.size())) + std::string(path) + le32(chunk_count) +
         std::string(chunks);
}

// Always 8 bytes: the magic plus the le32 file count.
std::string header(std::uint32_t files) { return "zem1" + le32(files); }

// Three files: one holding a zero-length chunk, one with no chunks, and one with a two-byte UTF-8
// character whose only chunk repeats hash "a" from the first file. That repeat is why figures
// gives 3 distinct chunks but a size of 14 (4 + 0 + 6 + 4).
Manifest sample() {
  return Manifest{{
      FileEntry{"bin/game.exe", {{hash_of("a"), 4}, {hash_of("b"), 0}, {hash_of("c"), 6}}},
      FileEntry{"data/empty.pak", {}},
      FileEntry{"docs/read me \xc3\xa9.txt", {{hash_of("a"), 4}}},
  }};
}

TEST(Manifest, EmptyManifestIsEightBytes) {
  const std::string bytes = core::to_bytes(Manifest{});
  // The length argument is required because the expected bytes contain NULs, and the const char*
  // constructor would stop at the first one.
  EXPECT_EQ(bytes, std::string("zem1\0\0\0\0", 8));
  auto decoded = core::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(decoded->files.empty());
}

TEST(Manifest, LayoutIsLittleEndianAndPacked) {
  ChunkHash h;
  for (int i = 0; i < 16; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  const Manifest m{{FileEntry{"a", {{h, 0x01020304}}}}};
  // Header with a file count of 1, then the path length 1 ("\x01\0"), "a" and a chunk count of 1:
  // 7 bytes, with no padding between fields.
  std::string expected = std::string("zem1\x01\0\0\0", 8) + std::string("\x01\0a\x01\0\0\0", 7);
  expected.append(reinterpret_cast<const char*>(h.bytes.data()), 16);
  // The chunk length 0x01020304, little-endian, follows the 16 hash bytes directly.
  expected += "\x04\x03\x02\x01";
  EXPECT_EQ(core::to_bytes(m), expected);
}

TEST(Manifest, RoundTripReproducesBytes) {
  const Manifest m = sample();
  // Path lengths count bytes, not characters: "docs/read me \xc3\xa9.txt" is 19 bytes because the
  // é takes two.
  const std::string bytes = core::to_bytes(m);
  // 8 + per file (2 + path + 4 + 20 per chunk)
  EXPECT_EQ(bytes.size(), 8 + (6 + 12 + 60) + (6 + 14 + 0) + (6 + 19 + 20));
  auto decoded = core::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
  // Re-encoding the decoded value must reproduce the input exactly, so a decode followed by an
  // encode loses nothing.
  EXPECT_EQ(core::to_bytes(*decoded), bytes);
}

TEST(Manifest, RejectedEncodings) {
  const std::string valid = core::to_bytes(sample());
  // One whole 20-byte chunk record: 16 'h' hash bytes and length 7; substr(0, 10) below cuts it
  // mid-record.
  const std::string one_chunk = std::string(16, 'h') + le32(7);
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  };
  // "first 7 bytes" keeps the magic and three of the four count bytes; "wrong magic" shows that
  // the magic comparison is case-sensitive.
  const Case cases[] = {
      {"empty input", "", "truncated manifest"},
      {"short magic", "zem", "truncated manifest"},
      {"wrong magic", "ZEM1" + le32(0), "not a zelvo manifest"},
      {"wrong magic, nothing after it", "zem3", "not a zelvo manifest"},
      {"no file count", "zem1", "truncated manifest"},
      {"first 7 bytes", valid.substr(0, 7), "truncated manifest"},
      {"one byte short", valid.substr(0, valid.size() - 1), "truncated manifest"},
      {"one byte extra", valid + "x", "trailing bytes in manifest"},
      {"empty manifest plus a byte", header(0) + std::string(1, '\0'), "trailing bytes in manifest"},
      {"missing file record", header(1), "truncated manifest"},
      {"second file missing", header(2) + file_record("a", 0), "truncated manifest"},
      {"path shorter than its length", header(1) + le16(5) + "ab", "truncated manifest"},
      {"missing chunk count", header(1) + le16(1) + "a", "truncated manifest"},
      {"half a chunk record", header(1) + file_record("a", 1, one_chunk.substr(0, 10)), "truncated manifest"},
      {"second chunk missing", header(1) + file_record("a", 2, one_chunk), "truncated manifest"},
      {"path not UTF-8", header(1) + file_record("a\xff", 0), "manifest path is not UTF-8"},
      {"overlong UTF-8", header(1) + file_record("\xc0\xaf", 0), "manifest path is not UTF-8"},
      // Checks run in order: the path is judged before the truncation after it is noticed.
      {"bad UTF-8 then truncated", header(1) + le16(1) + "\xff", "manifest path is not UTF-8"},
      {"unsafe path then truncated", header(1) + le16(2) + "..", "unsafe path in manifest: \"..\""},
      {"unsafe path after a good file", header(2) + file_record("ok", 0) + file_record("/x", 0),
       "unsafe path in manifest: \"/x\""},
  };
  // Every case must fail in both readers; neither may accept what the other refuses.
  for (const auto& c : cases) {
    auto r = core::from_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // Every parse error here carries code 0; the text alone tells the cases apart.
    EXPECT_EQ(r.error().code, 0) << c.what;
    // The server's in-place check refuses the same bytes with the same words.
    auto checked = core::check_manifest(c.input);
    ASSERT_FALSE(checked.has_value()) << c.what;
    // Compares whole error values, so the code and the message must both match between the two
    // readers.
    EXPECT_EQ(checked.error(), r.error()) << c.what;
  }
}

TEST(Manifest, PathSafety) {
  // Dots are refused only as a whole component, so ".hidden", "..a", "a.." and "a/..." pass;
  // multi-byte UTF-8 is allowed.
  const std::string accepted[] = {
      "a/b.txt", "dir/sub/file", "a name with spaces", "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.bin",
      ".hidden", "..a", "a..", "a/...", "x/y/z/w.pak",
      // Next to the refused ranges: U+00A0, U+2029, U+202F, U+2065, U+206A; U+200F (RLM) marks
      // but does not override.
      "nb\xc2\xa0sp", "ps\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\xa5", "\xe2\x81\xaa", "rlm\xe2\x80\x8f",
  };
  // Each path is checked by itself and again framed as a one-file manifest, so is_safe_path and
  // the decoder cannot drift apart.
  for (const auto& path : accepted) {
    EXPECT_TRUE(core::is_safe_path(path)) << path;
    auto r = core::from_bytes(header(1) + file_record(path, 0));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    // The path comes back byte for byte; the decoder does not normalise accepted paths.
    EXPECT_EQ(r->files.at(0).path, path);
  }

  struct Case {
    std::string path;
    std::string message;
  };
  const Case rejected[] = {
      {"", "unsafe path in manifest: \"\""},
      {"/etc/x", "unsafe path in manifest: \"/etc/x\""},
      {"a//b", "unsafe path in manifest: \"a//b\""},
      {"a/", "unsafe path in manifest: \"a/\""},
      {"./a", "unsafe path in manifest: \"./a\""},
      {"a/../b", "unsafe path in manifest: \"a/../b\""},
      {"..", "unsafe path in manifest: \"..\""},
      {".", "unsafe path in manifest: \".\""},
      {"a/.", "unsafe path in manifest: \"a/.\""},
      {"C:x", "unsafe path in manifest: \"C:x\""},
      {"file:stream", "unsafe path in manifest: \"file:stream\""},
      {"a\\b", "unsafe path in manifest: \"a\\\\b\""},
      {"q\"/\n/..", "unsafe path in manifest: \"q\\\"/\\n/..\""},
      // Control characters: no client can write them into a file name.
      {"ctl\x01" "char", "unsafe path in manifest: \"ctl\\u{1}char\""},
      {std::string("nul\0byte", 8), "unsafe path in manifest: \"nul\\0byte\""},
      {"tab\there", "unsafe path in manifest: \"tab\\there\""},
      {"dir/line\nbreak", "unsafe path in manifest: \"dir/line\\nbreak\""},
      {"unit\x1fsep", "unsafe path in manifest: \"unit\\u{1f}sep\""},
      {"del\x7f", "unsafe path in manifest: \"del\\u{7f}\""},
      // C1 controls and bidirectional overrides: a listing would show another name.
      {"c1\xc2\x80", "unsafe path in manifest: \"c1\\u{80}\""},
      {"nel\xc2\x85x", "unsafe path in manifest: \"nel\\u{85}x\""},
      {"dir/\xc2\x9f", "unsafe path in manifest: \"dir/\\u{9f}\""},
      {"lre\xe2\x80\xaa", "unsafe path in manifest: \"lre\\u{202a}\""},
      {"invoice\xe2\x80\xae" "fdp.exe", "unsafe path in manifest: \"invoice\\u{202e}fdp.exe\""},
      {"lri\xe2\x81\xa6/x", "unsafe path in manifest: \"lri\\u{2066}/x\""},
      {"pdi\xe2\x81\xa9", "unsafe path in manifest: \"pdi\\u{2069}\""},
  };
  // The framing around each path is valid, so the only fault either reader can report is the path
  // itself.
  for (const auto& c : rejected) {
    EXPECT_FALSE(core::is_safe_path(c.path)) << c.path;
    const std::string bytes = header(1) + file_record(c.path, 0);
    auto r = core::from_bytes(bytes);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.message);
    auto checked = core::check_manifest(bytes);
    ASSERT_FALSE(checked.has_value()) << c.path;
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// Encodes files without chunks, in the order given.
std::string files_named(const std::vector<std::string>& paths) {
  // The count comes from the vector size, so the records that follow always match it.
  std::string out = header(static_cast<std::uint32_t>(paths.size()));
  for (const auto& p : paths) out += file_record(p, 0);
  return out;
}

// A path may appear only once, and no path may equal a folder prefix of another path; an empty
// message means the set is accepted.
TEST(Manifest, EveryPathNamesOneFileAndNoFolder) {
  struct Case {
    std::vector<std::string> paths;
    std::string message;  // empty: accepted
  };
  // "a" next to "ab" or "a.b/c" is no conflict, because only a prefix that ends at a "/" makes a
  // folder. These lists are deliberately unsorted.
  const Case cases[] = {
      {{"a", "ab", "a.b/c", "b/a", "a b/c"}, ""},
      {{"a/b", "a/c", "a/b2/x", "a/b3"}, ""},
      {{"a/b/c", "a/bc", "a/b.c"}, ""},
      {{"dir/x", "dir2", "dir-x", "dir.x"}, ""},
      {{"a", "a"}, "duplicate path in manifest: \"a\""},
      {{"x/y", "q", "x/y"}, "duplicate path in manifest: \"x/y\""},
      {{"a", "a/b"}, "path is both a file and a folder in manifest: \"a\""},
      {{"a/b/c", "a/b"}, "path is both a file and a folder in manifest: \"a/b\""},
      {{"a/b/c/d", "a"}, "path is both a file and a folder in manifest: \"a\""},
      // In plain byte order "a.txt" and "a-b" ("." and "-" sort before "/") would sit between
      // the file and its folder's entries.
      {{"a", "a.txt", "a-b", "a/b"}, "path is both a file and a folder in manifest: \"a\""},
      {{"d/e\xc3\xa9", "d/e\xc3\xa9/f"}, "path is both a file and a folder in manifest: \"d/e\xc3\xa9\""},
      // Both faults: the first in path order is named.
      {{"z", "z", "b", "b/c"}, "path is both a file and a folder in manifest: \"b\""},
  };
  for (const auto& c : cases) {
    const std::string bytes = files_named(c.paths);
    // Prints the whole path list so a failure shows which case it was.
    const std::string label = ::testing::PrintToString(c.paths);
    auto decoded = core::from_bytes(bytes);
    auto checked = core::check_manifest(bytes);
    if (c.message.empty()) {
      ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error().message;
      ASSERT_TRUE(checked.has_value()) << label << ": " << checked.error().message;
      // The in-place figures count one file per record.
      EXPECT_EQ(checked->files, c.paths.size()) << label;
      // Accepted input re-encodes to the same bytes, so the decoder keeps the files in the order
      // given rather than sorting them.
      EXPECT_TRUE(core::to_bytes(*decoded) == bytes) << label;
    } else {
      ASSERT_FALSE(decoded.has_value()) << label;
      EXPECT_EQ(decoded.error().message, c.message) << label;
      ASSERT_FALSE(checked.has_value()) << label;
      EXPECT_EQ(checked.error().message, c.message) << label;
    }
  }
}

TEST(Manifest, ChunkReferenceLimit) {
  // kMaxChunkRefs is pinned to 16777216, so the expected message text below can spell the number
  // out.
  static_assert(core::kMaxChunkRefs == 16777216);
  const std::string too_many = "manifest has more than 16777216 chunk references";
  constexpr auto kMax = static_cast<std::uint32_t>(core::kMaxChunkRefs);
  // One buffer of 320 MiB, patched from case to case; its chunk records are all zero bytes.
  const std::size_t records_at = 8 + 2 + 3 + 4;
  // records_at is 8 header + 2 length + 3 for "big" + 4 count = 17, the offset of the first chunk
  // record.
  std::string bytes;
  // Reserves enough for every size used later (at most kMax + 1 records plus a 29-byte tail), so
  // the 320 MiB buffer is never reallocated.
  bytes.reserve(records_at + std::size_t{kMax} * 20 + 64);
  bytes.append(header(1)).append(file_record("big", kMax + 1));
  // Zero-filled to kMax + 1 records, one over the limit; the input is complete, so the error must
  // be the limit and not truncation.
  bytes.resize(records_at + std::size_t{kMax + 1} * 20, '\0');
  auto patch = [&bytes](std::size_t at, const std::string& with) { bytes.replace(at, with.size(), with); };

  auto decoded = core::from_bytes(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, too_many);
  auto checked = core::check_manifest(bytes);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, too_many);

  // The limit is over all files: the last of kMax records becomes the only one of a second
  // file. (In place only: from_bytes would first build the 16777216 references of the first.)
  const std::size_t tail = records_at + std::size_t{kMax} * 20;
  // Offset 4 is the header's file count; changing it to 2 makes room for a second file.
  patch(4, le32(2));
  // Offset 13 is the chunk count of "big", now exactly kMax.
  patch(records_at - 4, le32(kMax));
  // Drops the extra record, so that "big" ends exactly after its kMax records.
  bytes.resize(tail);
  // One more chunk in a second file brings the total to kMax + 1 again.
  bytes += file_record("one", 1, std::string(20, '\0'));
  checked = core::check_manifest(bytes);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, too_many);

  // Exactly at the limit passes that check and meets the next one.
  bytes.resize(tail);
  // "none" adds no chunks, so the total stays at kMax and the stray "x" is the first fault left.
  bytes += file_record("none", 0) + "x";
  checked = core::check_manifest(bytes);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message, "trailing bytes in manifest");
}

#ifdef ZELVO_TRACK_ALLOCATIONS
// Allocations are recorded only while this flag is set, so the test framework's own allocations do
// not count.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

// Raises g_largest to size only when size is larger. On failure, compare_exchange_weak reloads
// seen, so a concurrent larger value ends the loop.
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_watching.load()) return;
  std::size_t seen = g_largest.load();
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
// Does nothing; the install call needs a free hook as well.
void on_free(const volatile void*) {}
#endif

// Drops the decoded value, so the full and the in-place reader can be compared by outcome alone.
core::Result<void> decode(const std::string& bytes, bool in_place) {
  if (in_place) {
    auto r = core::check_manifest(bytes);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto r = core::from_bytes(bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Decodes (fully or in place) while recording the largest single allocation (under
// AddressSanitizer).
core::Result<void> decode_watched(const std::string& bytes, bool in_place, std::size_t& largest) {
#ifdef ZELVO_TRACK_ALLOCATIONS
  // The static makes the install happen once per process; a zero return is treated as failure.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  // Reset before each decode, so the figure covers this call only.
  g_largest = 0;
  g_watching = true;
  auto r = decode(bytes, in_place);
  g_watching = false;
  largest = g_largest;
  return r;
#else
  // Without hooks the largest allocation is reported as 0, so the bound in
  // HostileCountsAllocateLittle passes trivially.
  largest = 0;
  return decode(bytes, in_place);
#endif
}

// Counts that claim far more than the bytes present must end as "truncated manifest" without any
// single allocation of 1024 bytes or more, in either reader.
TEST(Manifest, HostileCountsAllocateLittle) {
  struct Case {
    const char* what;
    std::string input;
  };
  // Sizes: 8 + 7 + 15 = 30 for the chunk-count case, and 8 + 3 * 7 + 1 = 30 for the file-count
  // case.
  const Case cases[] = {
      // 30 bytes: one file "a" claiming 4294967295 chunks, then 15 bytes of nothing much.
      {"chunk count", header(1) + file_record("a", 0xffffffffu) + std::string(15, '\x07')},
      // 30 bytes: 4294967295 files claimed, three whole ones present, then a stray byte.
      {"file count", header(0xffffffffu) + file_record("a", 0) + file_record("b", 0) +
                         file_record("c", 0) + "\x01"},
  };
  for (const auto& c : cases) {
    // Pins the input size, so both cases give the readers the same small amount of real data.
    ASSERT_EQ(c.input.size(), 30u) << c.what;
    for (bool in_place : {false, true}) {
      std::size_t largest = 0;
      auto r = decode_watched(c.input, in_place, largest);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message, "truncated manifest") << c.what;
      // Any allocation sized from the claimed count (4294967295 chunk records of 20 bytes each)
      // would far exceed this bound.
      EXPECT_LT(largest, 1024u) << c.what << (in_place ? " (in place)" : "");
    }
  }
}

TEST(Manifest, MoreChunksThanTheReservationCapStillDecode) {
  // 1048576 + 3 chunks, just past 2^20, so a decoder that caps its up-front reservation must still
  // grow past the cap.
  constexpr std::uint32_t kChunks = 1048576 + 3;
  std::string record(16, '\x5a');
  record += le32(9);
  std::string chunks;
  // 1048579 records of 20 bytes, about 20 MiB, all with hash bytes 0x5a and length 9.
  chunks.reserve(kChunks * record.size());
  for (std::uint32_t i = 0; i < kChunks; ++i) chunks += record;
  const std::string bytes = header(1) + file_record("big.pak", kChunks, chunks);
  auto r = core::from_bytes(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].chunks.size(), kChunks);
  // The size is the sum of the lengths: 9 * 1048579 = 9437211.
  EXPECT_EQ(r->files[0].size(), 9ull * kChunks);
  EXPECT_TRUE(core::to_bytes(*r) == bytes);
}

TEST(Manifest, Figures) {
  // FileEntry::size sums its chunk lengths: 4 + 0 + 6 = 10.
  EXPECT_EQ((FileEntry{"f", {{hash_of("a"), 4}, {hash_of("b"), 0}, {hash_of("c"), 6}}}.size()), 10u);
  // The same chunk in two files counts once among distinct chunks but twice in the size.
  EXPECT_EQ(core::figures(sample()), (core::BuildFigures{.size = 14, .files = 3, .chunks = 3}));
  // An empty manifest gives all-zero figures.
  EXPECT_EQ(core::figures(Manifest{}), (core::BuildFigures{.size = 0, .files = 0, .chunks = 0}));
  // Lengths sum in 64 bits.
  const Manifest big{{FileEntry{"f", {{hash_of("a"), 0xffffffffu}, {hash_of("b"), 0xffffffffu}}}}};
  // 2 * 0xffffffff = 8589934590, which needs more than 32 bits.
  EXPECT_EQ(core::figures(big).size, 2ull * 0xffffffffu);
}

// A file of count chunks whose hashes are all zero but for the two bytes at `at` (at most 14),
// which count 0, 1, ... modulo `distinct`.
FileEntry counted(std::string path, int count, int distinct, std::size_t at, std::uint32_t len = 1) {
  // Keeping at at most 14 leaves at + 1 inside the 16 hash bytes.
  EXPECT_LE(at, 14u);
  FileEntry f{std::move(path), {}};
  for (int i = 0; i < count; ++i) {
    ChunkHash h;
    // Splits i % distinct into two bytes, low first; for example, with distinct 300 and i 299
    // (0x12b) the bytes are 0x2b then 0x01.
    h.bytes[at] = static_cast<std::uint8_t>(i % distinct);
    h.bytes[at + 1] = static_cast<std::uint8_t>((i % distinct) >> 8);
    f.chunks.push_back({h, len});
  }
  return f;
}

// check_manifest must produce the same figures as figures() on the decoded manifest; the cases
// vary where hashes differ, to test its count of distinct chunks.
TEST(Manifest, InPlaceFiguresAgreeWithTheDecodedManifest) {
  struct Case {
    const char* what;
    Manifest m;
    core::BuildFigures want;
  };
  // For "one hash many times", the size is 500 * 7 + 3 * 7 = 3521 with a single distinct chunk;
  // "alike for four bytes" needs byte 5 for values 256 and above.
  const Case cases[] = {
      {"sample", sample(), {.size = 14, .files = 3, .chunks = 3}},
      {"empty", Manifest{}, {}},
      {"files without chunks", Manifest{{{"a", {}}, {"b", {}}}}, {.size = 0, .files = 2, .chunks = 0}},
      // Hashes differing only in their last bytes, repeated across two files.
      {"alike but for the end", Manifest{{counted("f0", 100, 100, 14), counted("f1", 100, 100, 14)}},
       {.size = 200, .files = 2, .chunks = 100}},
      // Differing only past the first four bytes: ordered by the full comparison.
      {"alike for four bytes", Manifest{{counted("f", 300, 257, 4)}}, {.size = 300, .files = 1, .chunks = 257}},
      // Differing within the first four bytes, with repeats.
      {"different heads", Manifest{{counted("f", 1000, 300, 2)}}, {.size = 1000, .files = 1, .chunks = 300}},
      {"one hash many times", Manifest{{counted("f", 500, 1, 0, 7), counted("g/h", 3, 1, 0, 7)}},
       {.size = 3521, .files = 2, .chunks = 1}},
      {"64-bit size", Manifest{{FileEntry{"f", {{hash_of("a"), 0xffffffffu}, {hash_of("b"), 0xffffffffu}}}}},
       {.size = 2ull * 0xffffffffu, .files = 1, .chunks = 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::figures(c.m), c.want) << c.what;
    // The in-place reader sees only the encoded bytes, never the Manifest.
    auto in_place = core::check_manifest(core::to_bytes(c.m));
    ASSERT_TRUE(in_place.has_value()) << c.what << ": " << in_place.error().message;
    EXPECT_EQ(*in_place, c.want) << c.what;
  }
}

// The chunk hashes of a manifest, as from_bytes gives them.
std::vector<ChunkHash> hashes_of(const Manifest& m) {
  // Keeps file order, then chunk order, with duplicates, to match what ChunkStream reports.
  std::vector<ChunkHash> out;
  for (const auto& f : m.files)
    for (const auto& c : f.chunks) out.push_back(c.hash);
  return out;
}

// Feeds bytes to a ChunkStream in pieces of `piece` bytes; returns the hashes and the outcome.
std::pair<std::vector<ChunkHash>, core::Result<void>> stream(std::string_view bytes, std::size_t piece) {
  // Helper that feeds bytes in pieces and collects every hash the stream reports.
  core::ChunkStream s;
  std::vector<ChunkHash> got;
  auto collect = [&got](const ChunkHash& h) { got.push_back(h); };
  // substr clamps, so the last piece may be shorter than piece.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (auto r = s.feed(bytes.substr(at, piece), collect); !r) {
      // A failed stream stays failed, whatever comes next.
      EXPECT_EQ(s.feed("zem1", collect), r);
      EXPECT_EQ(s.finish(), r);
      return {got, r};
    }
  }
  // finish is where input that ends mid-record is reported as truncated.
  return {got, s.finish()};
}

// Piece sizes include 19, 20 and 21 around the 20-byte chunk record, and the 300-byte path spans
// many small pieces.
TEST(Manifest, ChunkStreamAgreesWithTheDecoderInPiecesOfAnySize) {
  Manifest wide = sample();
  wide.files.push_back(counted(std::string(300, 'p'), 50, 50, 3));
  wide.files.push_back({"no/chunks", {}});
  wide.files.push_back(counted("last", 7, 3, 14));
  const Manifest manifests[] = {sample(), Manifest{}, wide, Manifest{{{"only", {}}}}};
  for (const auto& m : manifests) {
    const std::string bytes = core::to_bytes(m);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{19},
                              std::size_t{20}, std::size_t{21}, std::size_t{4096}, bytes.size()}) {
      auto [got, r] = stream(bytes, piece);
      ASSERT_TRUE(r.has_value()) << "piece " << piece << ": " << r.error().message;
      EXPECT_EQ(got, hashes_of(m)) << "piece " << piece << " of " << bytes.size();
    }
  }
}

TEST(Manifest, ChunkStreamPassesReferencesWithTheirLengths) {
  Manifest m = sample();
  // A length of 70000 exceeds 16 bits, so a length cut to two bytes would show in got.
  m.files.push_back(counted("last", 7, 3, 14, 70000));
  std::vector<core::ChunkRef> want;
  for (const auto& f : m.files) want.insert(want.end(), f.chunks.begin(), f.chunks.end());
  const std::string bytes = core::to_bytes(m);
  for (std::size_t piece : {std::size_t{1}, std::size_t{18}, std::size_t{21}, bytes.size()}) {
    core::ChunkStream s;
    std::vector<core::ChunkRef> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      ASSERT_TRUE(s.feed_refs(bytes.substr(at, piece), [&got](const core::ChunkRef& r) { got.push_back(r); }));
    // finish must succeed after a complete manifest, whatever the piece size.
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(got, want) << "piece " << piece;
  }
}

// zem2 records, by hand like file_record.
std::string header2(std::uint32_t files) { return "zem2" + le32(files); }
// Puts one flag byte before a zem1-style record; flag 1 marks an executable, as
// Zem2LayoutAndRoundTrip shows.
std::string file_record2(std::uint8_t flags, std::string_view path, std::uint32_t chunk_count, std::string_view chunks = "") {
  return std::string(1, static_cast<char>(flags)) + file_record(path, chunk_count, chunks);
}
// Length-prefixed text (le16), used for link paths, link targets and folders.
std::string text16(std::string_view t) { return le16(static_cast<std::uint16_t>(t.size())) + std::string(t); }
// A le32 count, then each link as its path followed by its target.
std::string links(std::vector<std::pair<std::string, std::string>> ls) {
  std::string out = le32(static_cast<std::uint32_t>(ls.size()));
  for (const auto& [path, target] : ls) out += text16(path) + text16(target);
  return out;
}
// A le32 count, then each folder path.
std::string folders(std::vector<std::string> ds) {
  std::string out = le32(static_cast<std::uint32_t>(ds.size()));
  for (const auto& d : ds) out += text16(d);
  return out;
}

// A build with each thing zem2 adds: an executable, a link to a file, a link to a folder, a
// dangling link, a link out of the build (the server keeps it; pulls judge it) and an empty folder.
Manifest sample2() {
  Manifest m = sample();
  m.files[0].executable = true;
  // Link targets are not held to the path rules: "../../etc/passwd" and the dangling
  // "nowhere/at/all" both decode.
  m.links = {{"bin/run", "game.exe"}, {"lib", "data"}, {"dangling", "nowhere/at/all"}, {"out", "../../etc/passwd"}};
  m.folders = {"saves", "data/cache"};
  return m;
}

// Each addition alone (an executable flag, a link or an empty folder) switches the magic to zem2,
// and each round trips.
TEST(Manifest, Zem2IsWrittenOnlyForWhatZem1CannotHold) {
  EXPECT_FALSE(core::needs_zem2(sample()));
  EXPECT_TRUE(core::to_bytes(sample()).starts_with("zem1"));
  Manifest exec = sample();
  exec.files[1].executable = true;
  Manifest link = sample();
  link.links = {{"l", "a"}};
  Manifest folder = sample();
  folder.folders = {"empty"};
  for (const Manifest* m : {&exec, &link, &folder}) {
    EXPECT_TRUE(core::needs_zem2(*m));
    const std::string bytes = core::to_bytes(*m);
    EXPECT_TRUE(bytes.starts_with("zem2"));
    auto back = core::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, *m);
  }
}

TEST(Manifest, Zem2LayoutAndRoundTrip) {
  const ChunkHash h = hash_of("x");
  const std::string chunk = std::string(reinterpret_cast<const char*>(h.bytes.data()), 16) + le32(9);
  // The third FileEntry member is the executable flag, written as flag byte 1 for run.sh.
  Manifest m{{FileEntry{"run.sh", {{h, 9}}, true}, FileEntry{"data.bin", {{h, 9}}}}};
  m.links = {{"go", "run.sh"}};
  m.folders = {"empty"};
  // In zem2 all file records come first, then the link list, then the folder list.
  const std::string want = header2(2) + file_record2(1, "run.sh", 1, chunk) + file_record2(0, "data.bin", 1, chunk) +
                           links({{"go", "run.sh"}}) + folders({"empty"});
  EXPECT_EQ(core::to_bytes(m), want);
  auto decoded = core::from_bytes(want);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, m);

  const Manifest big = sample2();
  const std::string bytes = core::to_bytes(big);
  auto again = core::from_bytes(bytes);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(core::to_bytes(*again), bytes);
  // Links and folders are no files: the figures count the same as without them.
  auto in_place = core::check_manifest(bytes);
  ASSERT_TRUE(in_place.has_value()) << in_place.error().message;
  // The figures count only files and chunks, so links and folders leave them as for sample().
  EXPECT_EQ(*in_place, core::figures(sample()));
  EXPECT_EQ(core::figures(big), core::figures(sample()));
}

TEST(Manifest, Zem2RejectedEncodings) {
  const std::string one_file = header2(1) + file_record2(1, "a", 0);
  const std::string no_extras = links({}) + folders({});
  struct Case {
    const char* what;
    std::string input;
    std::string message;
    // Set when ChunkStream fails too; path, target and content rules are left to the two full
    // readers.
    bool framing;  // a fault the chunk reader sees too
  };
  // Flag 2 is refused. A zem2 manifest that zem1 could hold is refused, so each manifest has one
  // encoding. Links and folders share one namespace with files for duplicates and file-folder
  // clashes.
  const Case cases[] = {
      {"no file count", "zem2", "truncated manifest", true},
      {"no flags", header2(1), "truncated manifest", true},
      {"unknown flag", header2(1) + file_record2(2, "a", 0) + no_extras, "unknown file flags in manifest", true},
      {"no link count", one_file, "truncated manifest", true},
      {"no folder count", one_file + links({}), "truncated manifest", true},
      {"link without target", one_file + le32(1) + text16("l"), "truncated manifest", true},
      {"target shorter than its length", one_file + le32(1) + text16("l") + le16(4) + "ab", "truncated manifest", true},
      {"folder path cut", one_file + links({}) + le32(1) + le16(3) + "a", "truncated manifest", true},
      {"trailing byte", one_file + no_extras + "x", "trailing bytes in manifest", true},
      {"nothing zem1 cannot hold", header2(1) + file_record2(0, "a", 0) + no_extras,
       "zem2 manifest holds nothing zem1 cannot", false},
      {"empty zem2", header2(0) + no_extras, "zem2 manifest holds nothing zem1 cannot", false},
      {"unsafe link path", header2(0) + links({{"../l", "a"}}) + folders({}), "unsafe path in manifest: \"../l\"", false},
      {"link path not UTF-8", header2(0) + links({{"l\xff", "a"}}) + folders({}), "manifest path is not UTF-8", false},
      {"unsafe folder path", header2(0) + links({}) + folders({"a//b"}), "unsafe path in manifest: \"a//b\"", false},
      {"empty target", header2(0) + links({{"l", ""}}) + folders({}), "unusable link target in manifest: \"l\"", false},
      {"target not UTF-8", header2(0) + links({{"l", "\xc0\xaf"}}) + folders({}), "unusable link target in manifest: \"l\"", false},
      {"target with a control character", header2(0) + links({{"l", "a\nb"}}) + folders({}),
       "unusable link target in manifest: \"l\"", false},
      {"link named like a file", one_file + links({{"a", "b"}}) + folders({}), "duplicate path in manifest: \"a\"", false},
      {"folder named like a link", header2(0) + links({{"x", "b"}}) + folders({"x"}), "duplicate path in manifest: \"x\"", false},
      {"entry under a link", one_file + links({{"d", "b"}, {"d/e", "c"}}) + folders({}),
       "path is both a file and a folder in manifest: \"d\"", false},
      {"file in an empty folder", one_file + links({}) + folders({"a/b", "c"}),
       "path is both a file and a folder in manifest: \"a\"", false},
      {"empty folder with a file", header2(1) + file_record2(1, "d/f", 0) + links({}) + folders({"d"}),
       "empty folder in manifest holds entries: \"d\"", false},
      {"empty folder with a folder", header2(0) + links({}) + folders({"d", "d/e"}),
       "empty folder in manifest holds entries: \"d\"", false},
  };
  for (const auto& c : cases) {
    auto r = core::from_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    auto checked = core::check_manifest(c.input);
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_EQ(checked.error(), r.error()) << c.what;
    // The framing faults must be found whether the bytes come one at a time or in larger pieces.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      auto [got, s] = stream(c.input, piece);
      if (c.framing) {
        ASSERT_FALSE(s.has_value()) << c.what << ", piece " << piece;
        EXPECT_EQ(s.error().message, c.message) << c.what << ", piece " << piece;
      } else {
        // Faults outside the framing pass the stream unnoticed.
        EXPECT_TRUE(s.has_value()) << c.what << ", piece " << piece << ": " << s.error().message;
      }
    }
  }
}

TEST(Manifest, ChunkStreamReadsZem2InPiecesOfAnySize) {
  Manifest m = sample2();
  m.files.push_back(counted("last", 7, 3, 14));
  // A 300-byte link path and a 70-byte target span many pieces, so the stream must carry partial
  // text across feeds.
  m.links.push_back({std::string(300, 'l'), std::string(70, 't')});
  const std::string bytes = core::to_bytes(m);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{21}, bytes.size()}) {
    auto [got, r] = stream(bytes, piece);
    ASSERT_TRUE(r.has_value()) << "piece " << piece << ": " << r.error().message;
    EXPECT_EQ(got, hashes_of(m)) << "piece " << piece;
  }
}

// ChunkStream checks only the byte framing; manifests it reads were already accepted by the full
// rules.
TEST(Manifest, ChunkStreamChecksTheFramingOnly) {
  const std::string valid = core::to_bytes(sample());
  struct Case {
    const char* what;
    std::string input;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"nothing", "", "truncated manifest"},
      {"short magic", "zem", "truncated manifest"},
      {"wrong magic", "zem3", "not a zelvo manifest"},
      {"one byte short", valid.substr(0, valid.size() - 1), "truncated manifest"},
      {"in the middle of a path", valid.substr(0, 12), "truncated manifest"},
      {"one byte extra", valid + "x", "trailing bytes in manifest"},
      {"empty manifest plus a byte", header(0) + std::string(1, '\0'), "trailing bytes in manifest"},
      // Path rules were applied when the manifest was accepted; its chunks are still its chunks.
      {"duplicate paths", header(2) + file_record("a", 0) + file_record("a", 0), ""},
      {"unsafe path", header(1) + file_record("../x", 0), ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      auto [got, r] = stream(c.input, piece);
      if (c.message.empty()) {
        EXPECT_TRUE(r.has_value()) << c.what;
      } else {
        ASSERT_FALSE(r.has_value()) << c.what << ", piece " << piece;
        EXPECT_EQ(r.error().message, c.message) << c.what << ", piece " << piece;
      }
    }
  }
}

}  // namespace
