/*
 * Exercises LocalStore, a content-addressed store under one root with objects/, manifests/ and
 * tmp/ directories, where each object lives at a path derived from its ChunkHash. Every test gets
 * a fresh directory from mkdtemp with a store opened at dir_/root, and the fixture's helpers
 * write, read and re-date files directly to plant damage or junk and to inspect results. Writes go
 * through a temporary file in tmp/ and are expected to leave nothing there, whether they succeed,
 * lose a race or fail. Reads check bytes against their name before serving them, and lookups told
 * not to wait give up with EAGAIN instead of touching the disk.
 */
#include "core/format.hpp"
#include "server/content/local_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using core::ChunkHash;
using server::disk::LocalStore;

// SetUp opens the store only after the temporary directory exists, so store_ is an optional filled
// by emplace; TearDown removes the whole directory, store included.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why tmpl is passed as
    // writable data and read back afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = LocalStore::open(dir_ / "root");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_.emplace(*s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  const LocalStore& store() const { return *store_; }

  // Lists the names inside tmp/; tests expect an empty list to show that no temporary file
  // outlived its write.
  std::vector<std::string> tmp_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store().root() / "tmp")) out.push_back(e.path().filename());
    return out;
  }

  static void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    // Creates missing parent directories and truncates an existing file, so tests can overwrite a
    // stored object in place with other bytes or place a file where the store expects a directory.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Sets access and modification time to the same value; AT_SYMLINK_NOFOLLOW keeps the change on
  // the named entry itself.
  static void set_mtime(const fs::path& p, std::int64_t secs, long nanos) {
    timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path dir_;
  std::optional<LocalStore> store_;
};

// Two files, one with a single three-byte chunk and one with no chunks, so encoding covers an
// empty chunk list too.
core::Manifest sample_manifest() {
  return core::Manifest{{core::FileEntry{"a/b.txt", {{ChunkHash::of("one"), 3}}},
                         core::FileEntry{"c", {}}}};
}

// Each missing level above root is created, not just the last one.
TEST_F(StoreTest, OpenCreatesNestedLayout) {
  const fs::path root = dir_ / "x" / "y" / "z";
  auto s = LocalStore::open(root);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->root(), root);
  for (const char* sub : {"objects", "manifests", "tmp"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  // Opening again is fine and keeps what is there.
  write_file(root / "tmp" / "leftover", "x");
  // Reopening an existing root succeeds and does not clear tmp/, so leftovers stay until something
  // else removes them.
  ASSERT_TRUE(LocalStore::open(root).has_value());
  EXPECT_TRUE(fs::exists(root / "tmp" / "leftover"));
}

// A regular file sitting at objects makes that step fail; manifests and tmp staying absent shows
// open creates objects first and returns at the first error, with a message equal to the system
// text for its code.
TEST_F(StoreTest, OpenStopsAtTheFirstFailure) {
  const fs::path root = dir_ / "blocked";
  write_file(root / "objects", "not a directory");
  auto s = LocalStore::open(root);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().code, 0);
  EXPECT_EQ(s.error().message, core::system_error_text(s.error().code));
  EXPECT_FALSE(fs::exists(root / "manifests"));
  EXPECT_FALSE(fs::exists(root / "tmp"));
}

// The first two hex digits name a subdirectory of objects and the other 30 name the file, so
// 00112233... lands in objects/00; manifests are stored flat under the full 32 digits.
TEST_F(StoreTest, ChunkPathFansOutByFirstTwoDigits) {
  auto h = ChunkHash::parse("00112233445566778899aabbccddeeff").value();
  EXPECT_EQ(store().chunk_path(h), store().root() / "objects" / "00" / "112233445566778899aabbccddeeff");
  EXPECT_EQ(store().manifest_path(h), store().root() / "manifests" / "00112233445566778899aabbccddeeff");
}

// put_chunk returns true only when it created the object and false when one is already there.
TEST_F(StoreTest, PutChunkTwiceWritesOnce) {
  const std::string bytes = "chunk bytes";
  const auto h = ChunkHash::of(bytes);
  EXPECT_FALSE(store().has_chunk(h));
  EXPECT_EQ(store().put_chunk(h, bytes), core::Result<bool>(true));
  EXPECT_TRUE(store().has_chunk(h));
  EXPECT_EQ(slurp(store().chunk_path(h)), bytes);

  // A rewrite would replace the file (new inode) and move its time forward again. The time
  // is only a minute old, so the refresh of long-unused chunks does not apply either.
  const std::int64_t recent = core::unix_now() - 60;
  // Dating the object a minute back lets a second put be detected: a rewrite would give a new
  // inode and a new time, and a minute is too recent for the refresh of old files.
  set_mtime(store().chunk_path(h), recent, 0);
  struct stat before {};
  ASSERT_EQ(::stat(store().chunk_path(h).c_str(), &before), 0);
  EXPECT_EQ(store().put_chunk(h, bytes), core::Result<bool>(false));
  struct stat after {};
  ASSERT_EQ(::stat(store().chunk_path(h).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto listed = store().chunks();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // The listing still shows the planted time, so the second put neither rewrote the file nor
  // touched its time.
  EXPECT_EQ(listed->at(0).mtime, (server::disk::FileTime{recent, 0}));

  auto read = store().read_chunk(h);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, bytes);
  EXPECT_TRUE(tmp_names().empty());
}

// The large case, 3 MiB plus 17 bytes, ends off a page boundary, and the i / 4096 term makes each
// 4096-byte stretch differ from the next.
TEST_F(StoreTest, EmptyAndLargeChunksRoundTrip) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  for (const std::string& bytes : {std::string(), big}) {
    const auto h = ChunkHash::of(bytes);
    ASSERT_EQ(store().put_chunk(h, bytes), core::Result<bool>(true));
    auto read = store().read_chunk(h);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(*read == bytes) << bytes.size();
    // Both forms, whether or not the lookup may wait: the object was just written, so it is cached.
    for (auto wait : {server::DiskWait::allowed, server::DiskWait::never}) {
      // A limit equal to the size yields the bytes in memory; one byte less yields a VerifiedFile
      // to send by descriptor, so the limit is the largest size still read into memory.
      auto in_memory = store().load_chunk(h, bytes.size(), wait);
      ASSERT_TRUE(in_memory.has_value()) << in_memory.error().message;
      ASSERT_TRUE(in_memory->has_value());
      EXPECT_TRUE(std::get<std::string>(**in_memory) == bytes);
      // The empty chunk skips the descriptor form because bytes.size() - 1 would wrap to the
      // largest uint64_t, which is no smaller limit.
      if (bytes.empty()) continue;
      auto opened = store().load_chunk(h, bytes.size() - 1, wait);
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      auto& file = std::get<server::os::VerifiedFile>(opened->value());
      EXPECT_EQ(file.size(), bytes.size());
      std::string via_fd(bytes.size(), '\0');
      // pread reads from offset 0 without moving the descriptor's file position.
      EXPECT_EQ(::pread(file.fd(), via_fd.data(), via_fd.size(), 0), static_cast<ssize_t>(bytes.size()));
      EXPECT_TRUE(via_fd == bytes);
    }
  }
}

// A 256 KiB object is made to leave the page cache, then a lookup that must not wait has to refuse
// it with EAGAIN, both for a limit that would load it into memory and for limit 0, which asks for
// a descriptor.
TEST_F(StoreTest, LookupThatMustNotWaitGivesUpOnUncachedPages) {
  std::string bytes(256 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 512);
  const auto h = ChunkHash::of(bytes);
  ASSERT_TRUE(store().put_chunk(h, bytes).has_value());
  // Drops the object's pages from the page cache; false where the file system keeps them.
  auto drop_cached_pages = [&] {
    int fd = ::open(store().chunk_path(h).c_str(), O_RDONLY);
    if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
    unsigned char first = 1;
    if (map != MAP_FAILED) {
      ::mincore(map, 4096, &first);
      ::munmap(map, bytes.size());
    }
    ::close(fd);
    return (first & 1) == 0;
  };
  // Both forms: read into memory, and hashed for sending by descriptor. (A refused read may
  // start the kernel's read-ahead, so the pages are dropped before each attempt.)
  for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    // Skipping inside the loop ends the whole test, since an assertion about EAGAIN cannot hold
    // where pages cannot be evicted.
    if (!drop_cached_pages()) GTEST_SKIP() << "this file system keeps the pages cached";
    auto gave_up = store().load_chunk(h, limit, server::DiskWait::never);
    ASSERT_FALSE(gave_up.has_value()) << limit;
    EXPECT_EQ(gave_up.error().code, EAGAIN);
  }
  // Pages are dropped once more so the lookup that may wait really reads from disk.
  ASSERT_TRUE(drop_cached_pages());
  auto waited = store().load_chunk(h, 0, server::DiskWait::allowed);
  ASSERT_TRUE(waited.has_value()) << waited.error().message;
  EXPECT_EQ(std::get<server::os::VerifiedFile>(waited->value()).size(), bytes.size());
}

TEST_F(StoreTest, LookupThatMustNotWaitLeavesLargeObjectsToOneThatMay) {
  // One byte over kNoWaitMaxSize is refused with EAGAIN by a lookup that must not wait, even
  // though the object was just written, while a lookup that may wait serves it by descriptor.
  const std::string bytes(server::disk::kNoWaitMaxSize + 1, 'L');
  const auto h = ChunkHash::of(bytes);
  ASSERT_TRUE(store().put_chunk(h, bytes).has_value());
  auto gave_up = store().load_chunk(h, 0, server::DiskWait::never);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().code, EAGAIN);
  auto waited = store().load_chunk(h, 0, server::DiskWait::allowed);
  ASSERT_TRUE(waited.has_value()) << waited.error().message;
  EXPECT_EQ(std::get<server::os::VerifiedFile>(waited->value()).size(), bytes.size());
}

// The tampered file sits at the right path under the old name, so only the content check can catch
// it; every reader reports the same corruption error with code 0 and the file is left as it is.
TEST_F(StoreTest, CorruptChunkIsReportedNotRepaired) {
  const std::string bytes = "original";
  const auto h = ChunkHash::of(bytes);
  ASSERT_TRUE(store().put_chunk(h, bytes).has_value());
  write_file(store().chunk_path(h), "tampered");

  auto read = store().read_chunk(h);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "corrupt chunk object " + store().chunk_path(h).string());
  EXPECT_EQ(read.error().code, 0);
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{64}}) {
    auto opened = store().load_chunk(h, limit, server::DiskWait::never);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), read.error());
  }
  EXPECT_TRUE(store().has_chunk(h));
  EXPECT_EQ(slurp(store().chunk_path(h)), "tampered");
}

// For a missing object read_chunk fails with code 0 and the OS text in its message, while
// load_chunk succeeds with an empty optional in both wait modes.
TEST_F(StoreTest, MissingChunk) {
  const auto h = ChunkHash::of("never stored");
  EXPECT_FALSE(store().has_chunk(h));
  auto read = store().read_chunk(h);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "chunk " + h.to_hex() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read.error().code, 0);
  for (auto wait : {server::DiskWait::allowed, server::DiskWait::never}) {
    auto opened = store().load_chunk(h, 64, wait);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_FALSE(opened->has_value());
  }
}

// Junk in both directories must be passed over by the listings: names that are not hex, wrong
// digit counts and suffixed names.
TEST_F(StoreTest, ListingsSkipJunkNames) {
  const auto a = ChunkHash::of("a");
  const auto b = ChunkHash::of("bb");
  ASSERT_TRUE(store().put_chunk(a, "a").has_value());
  ASSERT_TRUE(store().put_chunk(b, "bb").has_value());
  set_mtime(store().chunk_path(a), 1700000000, 123456789);
  auto id = store().put_manifest(sample_manifest());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  set_mtime(store().manifest_path(*id), 1600000000, 5);

  const fs::path objects = store().root() / "objects";
  const std::string a_hex = a.to_hex();
  write_file(objects / "zz", "junk");
  write_file(objects / "README", "junk");
  // The directory name qq makes the joined 32 characters fail as hex.
  write_file(objects / "qq" / "0123456789abcdef0123456789abcd", "junk");  // not hex once joined
  write_file(objects / a_hex.substr(0, 2) / "README", "junk");
  // Two digits of directory plus 29 of file make 31 digits; the next line makes 33 from 2 + 30 +
  // 1.
  write_file(objects / a_hex.substr(0, 2) / a_hex.substr(2, 29), "junk");  // 31 digits joined
  write_file(objects / "ab" / (a_hex.substr(2) + "0"), "junk");            // 33 digits joined
  const fs::path manifests = store().root() / "manifests";
  write_file(manifests / "README", "junk");
  // Dropping the first digit of the manifest id leaves 31 digits; the .tmp name below has extra
  // characters after 32 hex digits.
  write_file(manifests / id->to_hex().substr(1), "junk");
  write_file(manifests / (id->to_hex() + ".tmp"), "junk");

  auto chunks = store().chunks();
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
  // Sorted by size because the test relies on no listing order; chunk a is one byte and b two.
  std::sort(chunks->begin(), chunks->end(), [](const auto& x, const auto& y) { return x.size < y.size; });
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ(chunks->at(0).hash, a);
  EXPECT_EQ(chunks->at(0).size, 1u);
  EXPECT_EQ(chunks->at(0).mtime, (server::disk::FileTime{1700000000, 123456789}));
  EXPECT_EQ(chunks->at(1).hash, b);
  EXPECT_EQ(chunks->at(1).size, 2u);

  auto listed = store().manifests();
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).hash, *id);
  EXPECT_EQ(listed->at(0).mtime, (server::disk::FileTime{1600000000, 5}));
}

// With both directories removed, each listing fails with an error whose not_found() is true rather
// than returning an empty list.
TEST_F(StoreTest, ListingFailsWhenTheDirectoryIsGone) {
  fs::remove_all(store().root() / "objects");
  fs::remove_all(store().root() / "manifests");
  auto chunks = store().chunks();
  ASSERT_FALSE(chunks.has_value());
  EXPECT_TRUE(chunks.error().not_found());
  auto manifests = store().manifests();
  ASSERT_FALSE(manifests.has_value());
  EXPECT_TRUE(manifests.error().not_found());
}

// A manifest's id is the hash of its encoded bytes, and its file holds exactly those bytes.
TEST_F(StoreTest, ManifestLifecycle) {
  const auto m = sample_manifest();
  const auto expected_id = ChunkHash::of(core::to_bytes(m));
  auto first = store().put_manifest(m);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, expected_id);
  const fs::path path = store().manifest_path(expected_id);
  EXPECT_EQ(slurp(path), core::to_bytes(m));

  // Stored again: not rewritten (same inode), but a long-unused file gets a fresh time.
  set_mtime(path, 1000000000, 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // now is taken before the second put, so a refreshed time must be at least now, while the
  // planted 1000000000 is far below it.
  const std::int64_t now = core::unix_now();
  EXPECT_EQ(store().put_manifest(m), core::Result<ChunkHash>(expected_id));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto listed = store().manifests();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_GE(listed->at(0).mtime.secs, now);

  auto read = store().read_manifest(expected_id);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, m);

  // After the file is deleted, read_manifest names the manifest by hex id with the OS text for
  // ENOENT.
  ASSERT_TRUE(fs::remove(path));
  auto missing = store().read_manifest(expected_id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "manifest " + expected_id.to_hex() + ": No such file or directory (os error 2)");
}

// The hash check comes before decoding: bytes under the wrong name are reported corrupt, and bytes
// under their own hash that do not decode get the decoder's message.
TEST_F(StoreTest, ReadManifestVerifiesThenDecodes) {
  auto id = store().put_manifest(sample_manifest());
  ASSERT_TRUE(id.has_value());
  write_file(store().manifest_path(*id), core::to_bytes(core::Manifest{}));
  auto corrupt = store().read_manifest(*id);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().message, "corrupt manifest " + store().manifest_path(*id).string());

  // Bytes that match their name but are no manifest get the decoder's message.
  const std::string junk = "this is not a manifest";
  write_file(store().manifest_path(ChunkHash::of(junk)), junk);
  auto undecodable = store().read_manifest(ChunkHash::of(junk));
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().message, "not a zelvo manifest");
}

// Unlike load_chunk, load_manifest has no empty result; a missing manifest is an ENOENT error, and
// damaged bytes give corrupt_error for both the in-memory and the descriptor forms.
TEST_F(StoreTest, LoadManifestServesOnlyBytesThatMatchTheirName) {
  const std::string bytes = core::to_bytes(sample_manifest());
  auto id = store().put_manifest(sample_manifest());
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // Small enough for memory, or sent by descriptor: the stored bytes either way.
  for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    auto loaded = store().load_manifest(*id, limit);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    if (limit == 0) {
      auto& file = std::get<server::os::VerifiedFile>(*loaded);
      std::string via_fd(bytes.size(), '\0');
      EXPECT_EQ(::pread(file.fd(), via_fd.data(), via_fd.size(), 0), static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(via_fd, bytes);
    } else {
      EXPECT_EQ(std::get<std::string>(*loaded), bytes);
    }
  }

  const auto missing = ChunkHash::of("never stored");
  auto gone = store().load_manifest(missing, 64);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), (core::Error{ENOENT, "manifest " + missing.to_hex() + ": No such file or directory (os error 2)"}));

  write_file(store().manifest_path(*id), core::to_bytes(core::Manifest{}));
  for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    auto corrupt = store().load_manifest(*id, limit);
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(corrupt.error(), core::corrupt_error("corrupt manifest " + store().manifest_path(*id).string()));
  }
}

// A manifest larger than one read, with a chunk record split between two reads.
core::Manifest spanning_manifest() {
  // Records of the first file start at 8 + 2 + 12 + 4 = 26; (kManifestPiece - 26) % 20 == 10.
  core::FileEntry f{"straddle.pak", {}};
  // kManifestPiece / 20 + 100 records of 20 bytes each push the first file past the end of the
  // first piece, so one record is split across two reads.
  const std::size_t count = server::disk::kManifestPiece / 20 + 100;
  for (std::size_t i = 0; i < count; ++i) f.chunks.push_back({ChunkHash::of(std::to_string(i)), 1});
  return core::Manifest{{f, core::FileEntry{"tail", {{ChunkHash::of("last"), 2}}}}};
}

TEST_F(StoreTest, ReadManifestChunksStreamsTheFile) {
  // This fixes the layout the split record and the cut below depend on.
  static_assert((server::disk::kManifestPiece - 26) % 20 == 10);
  const core::Manifest m = spanning_manifest();
  std::vector<ChunkHash> want;
  for (const auto& f : m.files)
    for (const auto& c : f.chunks) want.push_back(c.hash);
  auto id = store().put_manifest(m);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The stored file exceeds one piece, so read_manifest_chunks must take at least two reads.
  ASSERT_GT(fs::file_size(store().manifest_path(*id)), server::disk::kManifestPiece);
  std::vector<ChunkHash> got;
  auto collect = [&got](const ChunkHash& h) { got.push_back(h); };
  auto read = store().read_manifest_chunks(*id, collect);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(got, want);

  // A file that matches its name but ends early: the hashes before the cut were passed on.
  const std::string whole = core::to_bytes(m);
  // 26 + 3 * 20 + 7 keeps three whole records and 7 bytes of the fourth; stored under its own
  // hash, it passes the name check and fails only as truncated.
  const std::string cut = whole.substr(0, 26 + 3 * 20 + 7);
  const ChunkHash cut_id = ChunkHash::of(cut);
  write_file(store().manifest_path(cut_id), cut);
  got.clear();
  read = store().read_manifest_chunks(cut_id, collect);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (core::Error{0, "truncated manifest", true}));
  EXPECT_EQ(got, std::vector<ChunkHash>(want.begin(), want.begin() + 3));

  // Damage is reported as damage, even where it also breaks the framing.
  std::string damaged = whole;
  // The damaged bytes keep the old id, so the name check fails and the result is corruption, with
  // fault() corrupt, not a framing error from the changed first byte.
  damaged[0] = 'Z';
  write_file(store().manifest_path(*id), damaged);
  read = store().read_manifest_chunks(*id, collect);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), core::corrupt_error("corrupt manifest " + store().manifest_path(*id).string()));
  EXPECT_EQ(read.error().fault(), core::Fault::corrupt);

  const auto missing = ChunkHash::of("never stored");
  read = store().read_manifest_chunks(missing, collect);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (core::Error{ENOENT, "manifest " + missing.to_hex() + ": No such file or directory (os error 2)"}));
}

// temp_path names a file in tmp/ as the process id, a dash and a counter that rises by one per
// call.
TEST_F(StoreTest, TempNamesArePidAndCounter) {
  auto parse = [](const fs::path& p) {
    std::string name = p.filename();
    auto dash = name.find('-');
    EXPECT_NE(dash, std::string::npos) << name;
    EXPECT_EQ(name.substr(0, dash), std::to_string(::getpid()));
    return std::stoull(name.substr(dash + 1));
  };
  const fs::path first = LocalStore::temp_path(store().root());
  const fs::path second = LocalStore::temp_path(store().root());
  EXPECT_EQ(first.parent_path(), store().root() / "tmp");
  EXPECT_EQ(parse(second), parse(first) + 1);

  // Unique across threads.
  constexpr int kThreads = 8, kEach = 500;
  // Each thread fills only its own vector, so the threads share nothing but temp_path.
  std::vector<std::vector<std::string>> names(kThreads);
  {
    // jthreads join when this block ends, so every name is in names before counting.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) names[t].push_back(LocalStore::temp_path(store().root()));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  // 8 threads times 500 calls give 4000 names, and the set keeps only distinct ones, so any
  // repeated name makes it smaller.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// write_atomic returns true when it placed the file and false when something already occupied
// dest, even a directory; a missing parent gives ENOENT with dest absent, and tmp/ stays empty
// after every case.
TEST_F(StoreTest, WriteAtomicOutcomesLeaveNoDebris) {
  const fs::path root = store().root();
  fs::create_directories(root / "already-a-directory" / "inside");
  struct Case {
    const char* what;
    fs::path dest;
    int code;  // 0 = success
    bool created;
  };
  const Case cases[] = {
      {"plain write", root / "plain", 0, true},
      {"destination directory missing", root / "missing" / "file", ENOENT, false},
      // Something already sits at dest: another writer stored it first, and it stays.
      {"destination taken", root / "already-a-directory", 0, false},
      {"same destination again", root / "plain", 0, false},
  };
  for (const auto& c : cases) {
    auto r = LocalStore::write_atomic(root, c.dest, "payload");
    if (c.code == 0) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
      EXPECT_EQ(*r, c.created) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what;
      EXPECT_EQ(r.error().message, core::system_error_text(c.code)) << c.what;
      EXPECT_FALSE(fs::exists(c.dest)) << c.what;
    }
    EXPECT_TRUE(tmp_names().empty()) << c.what;
  }
  EXPECT_EQ(slurp(root / "plain"), "payload");
}

// Going over RLIMIT_FSIZE raises SIGXFSZ, whose default ends the process; ignoring it makes the
// write fail with EFBIG instead.
TEST_F(StoreTest, FailedWriteRemovesItsTemporaryFile) {
  // A file-size limit makes write() fail part way, as a full disk would.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  const std::string bytes(64 * 1024, 'z');
  const auto h = ChunkHash::of(bytes);
  auto r = store().put_chunk(h, bytes);

  // Limit and handler are restored before any check on r, so a failing assertion cannot leave them
  // in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_EQ(r.error().message, core::system_error_text(EFBIG));
  EXPECT_FALSE(store().has_chunk(h));
  EXPECT_TRUE(tmp_names().empty());
}

// A regular file where the fan-out directory belongs makes put_chunk fail with a nonzero code and
// still remove its temporary file.
TEST_F(StoreTest, PutChunkReportsAFanOutThatIsNotADirectory) {
  const auto h = ChunkHash::of("blocked");
  write_file(store().chunk_path(h).parent_path(), "a file where the fan-out directory goes");
  auto r = store().put_chunk(h, "blocked");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, 0);
  EXPECT_TRUE(tmp_names().empty());
}

// An upload in parts: hashed and written as the parts come, stored only when they hash to
// the chunk's name, and never leaving a temporary file behind.
TEST_F(StoreTest, ChunkUploadStoresPartsOnlyWhenTheyHashToTheName) {
  using Outcome = server::disk::ChunkUpload::Outcome;
  // 700 KiB of varied bytes, split 300 KiB plus the rest, gives parts larger than a single write.
  std::string big(700 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 253);
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    std::string named;  // the content whose hash names the upload
    Outcome want;
  };
  // The cases share one store and run in order: the same chunk again depends on one part having
  // stored abc, and wrong bytes of an existing chunk names that stored abc.
  const std::vector<Case> cases = {
      {"one part", {"abc"}, "abc", Outcome::created},
      {"parts larger than a write", {big.substr(0, 300 * 1024), big.substr(300 * 1024)}, big, Outcome::created},
      {"no part at all", {}, "", Outcome::created},
      {"the same chunk again", {"abc"}, "abc", Outcome::existed},
      {"a part missing", {"ab"}, "abd", Outcome::mismatch},
      {"wrong bytes of an existing chunk", {"abd"}, "abc", Outcome::mismatch},
  };
  for (const auto& c : cases) {
    const auto h = ChunkHash::of(c.named);
    const bool was_there = fs::exists(store().chunk_path(h));
    {
      // Each upload lives in its own block so its destructor has run before the next case checks
      // the store.
      server::disk::ChunkUpload upload(store(), h);
      for (const auto& p : c.parts) upload.add(p);
      auto r = upload.finish();
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.what;
      EXPECT_TRUE(tmp_names().empty()) << c.what;
    }
    // A mismatch leaves the store as it was: no object appears, and an existing one is neither
    // removed nor replaced.
    if (c.want == Outcome::mismatch) {
      EXPECT_EQ(fs::exists(store().chunk_path(h)), was_there) << c.what;
    } else {
      auto read = store().read_chunk(h);
      ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().message;
      EXPECT_TRUE(*read == c.named) << c.what;
    }
  }

  // An upload given up half way leaves nothing.
  {
    // After one part the temporary file exists; destroying the upload without finish must remove
    // it.
    server::disk::ChunkUpload upload(store(), ChunkHash::of(big + "more"));
    upload.add(big.substr(0, 1000));
    EXPECT_FALSE(tmp_names().empty());
  }
  EXPECT_TRUE(tmp_names().empty());
}

// sync succeeds on a live root and returns ENOENT once the root has been removed.
TEST_F(StoreTest, SyncReachesTheFileSystemOrSaysWhyNot) {
  ASSERT_TRUE(store().put_chunk(ChunkHash::of("abc"), "abc").has_value());
  auto synced = store().sync();
  EXPECT_TRUE(synced.has_value()) << synced.error().message;
  fs::remove_all(store().root());
  auto gone = store().sync();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST_F(StoreTest, ConcurrentPutsOfOneChunkAllSucceedAndOneCreatesIt) {
  std::string bytes(256 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const auto h = ChunkHash::of(bytes);
  const auto m = sample_manifest();

  constexpr int kThreads = 16;
  // The latch holds every thread until all 16 arrive, so the puts overlap as much as possible.
  std::latch start(kThreads);
  // Each thread assigns only its own slot of these vectors, so no locking is needed while they
  // run.
  std::vector<core::Result<bool>> chunk_results(kThreads, false);
  std::vector<core::Result<ChunkHash>> manifest_results(kThreads, ChunkHash{});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        chunk_results[t] = store().put_chunk(h, bytes);
        manifest_results[t] = store().put_manifest(m);
      });
    }
  }
  // Counts the puts that report creating the chunk; all 16 succeed but only one may return true.
  int written = 0;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(chunk_results[t].has_value()) << chunk_results[t].error().message;
    written += *chunk_results[t] ? 1 : 0;
    ASSERT_TRUE(manifest_results[t].has_value()) << manifest_results[t].error().message;
    EXPECT_EQ(*manifest_results[t], ChunkHash::of(core::to_bytes(m)));
  }
  // Exactly one of them created it: the store's count adds a chunk once.
  EXPECT_EQ(written, 1);
  auto read = store().read_chunk(h);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(*read == bytes);
  EXPECT_TRUE(store().read_manifest(ChunkHash::of(core::to_bytes(m))).has_value());
  EXPECT_TRUE(tmp_names().empty());
}

}  // namespace
