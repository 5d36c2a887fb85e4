#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/format.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships the library but not this header): called on every
// allocation, which lets a test see the largest single request.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#define ZELVO_TRACK_ALLOCATIONS 1
#endif

namespace {

using core::ChunkHash;
using core::ChunkRef;
using core::FileEntry;
using core::Manifest;

ChunkHash hash_of(std::string_view s) { return ChunkHash::of(s); }

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// One file record, written by hand so the tests do not trust the encoder.
std::string file_record(std::string_view path, std::uint32_t chunk_count, std::string_view chunks = "") {
  return le16(static_cast<std::uint16_t>(path.size())) + std::string(path) + le32(chunk_count) +
         std::string(chunks);
}

std::string header(std::uint32_t files) { return "zem1" + le32(files); }

Manifest sample() {
  return Manifest{{
      FileEntry{"bin/game.exe", {{hash_of("a"), 4}, {hash_of("b"), 0}, {hash_of("c"), 6}}},
      FileEntry{"data/empty.pak", {}},
      FileEntry{"docs/read me \xc3\xa9.txt", {{hash_of("a"), 4}}},
  }};
}

TEST(Manifest, EmptyManifestIsEightBytes) {
  const std::string bytes = core::to_bytes(Manifest{});
  EXPECT_EQ(bytes, std::string("zem1\0\0\0\0", 8));
  auto decoded = core::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_TRUE(decoded->files.empty());
}

TEST(Manifest, LayoutIsLittleEndianAndPacked) {
  ChunkHash h;
  for (int i = 0; i < 16; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  const Manifest m{{FileEntry{"a", {{h, 0x01020304}}}}};
  std::string expected = std::string("zem1\x01\0\0\0", 8) + std::string("\x01\0a\x01\0\0\0", 7);
  expected.append(reinterpret_cast<const char*>(h.bytes.data()), 16);
  expected += "\x04\x03\x02\x01";
  EXPECT_EQ(core::to_bytes(m), expected);
}

TEST(Manifest, RoundTripReproducesBytes) {
  const Manifest m = sample();
  const std::string bytes = core::to_bytes(m);
  // 8 + per file (2 + path + 4 + 20 per chunk)
  EXPECT_EQ(bytes.size(), 8 + (6 + 12 + 60) + (6 + 14 + 0) + (6 + 19 + 20));
  auto decoded = core::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, m);
  EXPECT_EQ(core::to_bytes(*decoded), bytes);
}

TEST(Manifest, RejectedEncodings) {
  const std::string valid = core::to_bytes(sample());
  const std::string one_chunk = std::string(16, 'h') + le32(7);
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"empty input", "", "truncated manifest"},
      {"short magic", "zem", "truncated manifest"},
      {"wrong magic", "ZEM1" + le32(0), "not a zelvo manifest"},
      {"wrong magic, nothing after it", "zem2", "not a zelvo manifest"},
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
  for (const auto& c : cases) {
    auto r = core::from_bytes(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().code, 0) << c.what;
  }
}

TEST(Manifest, PathSafety) {
  const std::string accepted[] = {
      "a/b.txt", "dir/sub/file", "a name with spaces", "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.bin",
      ".hidden", "..a", "a..", "a/...", "ctl\x01" "char", "x/y/z/w.pak",
  };
  for (const auto& path : accepted) {
    EXPECT_TRUE(core::is_safe_path(path)) << path;
    auto r = core::from_bytes(header(1) + file_record(path, 0));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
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
  };
  for (const auto& c : rejected) {
    EXPECT_FALSE(core::is_safe_path(c.path)) << c.path;
    auto r = core::from_bytes(header(1) + file_record(c.path, 0));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.message);
  }
}

#ifdef ZELVO_TRACK_ALLOCATIONS
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!g_watching.load()) return;
  std::size_t seen = g_largest.load();
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}
#endif

// Decodes while recording the largest single allocation (under AddressSanitizer).
core::Result<Manifest> decode_watched(const std::string& bytes, std::size_t& largest) {
#ifdef ZELVO_TRACK_ALLOCATIONS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  g_largest = 0;
  g_watching = true;
  auto r = core::from_bytes(bytes);
  g_watching = false;
  largest = g_largest;
  return r;
#else
  largest = 0;
  return core::from_bytes(bytes);
#endif
}

TEST(Manifest, HostileCountsAllocateLittle) {
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      // 30 bytes: one file "a" claiming 4294967295 chunks, then 15 bytes of nothing much.
      {"chunk count", header(1) + file_record("a", 0xffffffffu) + std::string(15, '\x07')},
      // 30 bytes: 4294967295 files claimed, three whole ones present, then a stray byte.
      {"file count", header(0xffffffffu) + file_record("a", 0) + file_record("b", 0) +
                         file_record("c", 0) + "\x01"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.input.size(), 30u) << c.what;
    std::size_t largest = 0;
    auto r = decode_watched(c.input, largest);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, "truncated manifest") << c.what;
    EXPECT_LT(largest, 1024u) << c.what;
  }
}

TEST(Manifest, MoreChunksThanTheReservationCapStillDecode) {
  constexpr std::uint32_t kChunks = 1048576 + 3;
  std::string record(16, '\x5a');
  record += le32(9);
  std::string chunks;
  chunks.reserve(kChunks * record.size());
  for (std::uint32_t i = 0; i < kChunks; ++i) chunks += record;
  const std::string bytes = header(1) + file_record("big.pak", kChunks, chunks);
  auto r = core::from_bytes(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->files[0].chunks.size(), kChunks);
  EXPECT_EQ(r->files[0].size(), 9ull * kChunks);
  EXPECT_TRUE(core::to_bytes(*r) == bytes);
}

TEST(Manifest, Figures) {
  EXPECT_EQ((FileEntry{"f", {{hash_of("a"), 4}, {hash_of("b"), 0}, {hash_of("c"), 6}}}.size()), 10u);
  // The same chunk in two files counts once among distinct chunks but twice in the size.
  EXPECT_EQ(core::figures(sample()), (core::BuildFigures{.size = 14, .files = 3, .chunks = 3}));
  EXPECT_EQ(core::figures(Manifest{}), (core::BuildFigures{.size = 0, .files = 0, .chunks = 0}));
  // Hashes sharing their first 15 bytes are distinct; repeats across files count once.
  Manifest near;
  for (int f = 0; f < 2; ++f) {
    near.files.push_back({"f" + std::to_string(f), {}});
    for (int i = 0; i < 100; ++i) {
      ChunkHash h;
      h.bytes[15] = static_cast<std::uint8_t>(i);
      near.files.back().chunks.push_back({h, 1});
    }
  }
  EXPECT_EQ(core::figures(near), (core::BuildFigures{.size = 200, .files = 2, .chunks = 100}));
  // Lengths sum in 64 bits.
  const Manifest big{{FileEntry{"f", {{hash_of("a"), 0xffffffffu}, {hash_of("b"), 0xffffffffu}}}}};
  EXPECT_EQ(core::figures(big).size, 2ull * 0xffffffffu);
}

}  // namespace
