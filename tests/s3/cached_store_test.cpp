// The object store with a cache on this instance's disk, on the run's Ceph engine (its index on
// the run's PostgreSQL cluster). Store GETs are counted by the client's own request counts.
#include "server/content/cached_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/manifest.hpp"
#include "server/db/pool.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/s3_engine.hpp"

namespace {

namespace fs = std::filesystem;
using server::CachedStore;
using zelvo::test::random_bytes;
using zelvo::test::S3Engine;

constexpr std::uint64_t kSmall = 64 * 1024;  // what the chunk endpoint reads into memory

std::string body_text(const server::ChunkBody& body) {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  const auto& file = std::get<server::os::VerifiedFile>(body);
  std::string out(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// Bytes of the files under dir.
std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

class CachedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("zelvo-cache-" + std::to_string(::getpid()) + "-" + S3Engine::unique_prefix());
    fs::create_directories(root_);
    database_ = std::make_unique<zelvo::test::TestDatabase>();
    auto pool = db::Pool::open(db::Location{root_, database_->url()}, 2);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = std::move(*pool);
    prefix_ = S3Engine::unique_prefix();
    open_cache(64 << 20);
  }
  void TearDown() override {
    cache_.reset();
    pool_.reset();
    database_.reset();
    fs::remove_all(root_);
  }

  // (Re)opens the cache in root_/cache over the test's prefix of the bucket.
  void open_cache(std::uint64_t capacity) {
    cache_.reset();
    const S3Engine engine = S3Engine::from_env();
    auto client = std::make_unique<objstore::S3Client>(engine.location(prefix_), engine.credentials);
    server::S3StoreOptions options;
    options.touch_age = std::chrono::seconds(60);
    auto s3 = std::make_unique<server::S3Store>(std::move(client), *pool_, options);
    auto opened = CachedStore::open(std::move(s3), cache_dir(), capacity);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    cache_ = std::move(*opened);
  }
  fs::path cache_dir() const { return root_ / "cache"; }
  fs::path cached_file(const core::ChunkHash& h) const {
    const std::string hex = h.to_hex();
    return cache_dir() / "objects" / hex.substr(0, 2) / hex.substr(2);
  }
  std::uint64_t store_gets() { return cache_->inner().client().requests().get; }

  // Into the object store (and its index) only, as another instance would have put it.
  core::ChunkHash put_elsewhere(const std::string& bytes) {
    const auto h = core::ChunkHash::of(bytes);
    auto stored = cache_->inner().store_object(db::ObjectKind::chunk, h, bytes);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    return h;
  }
  std::string load(const core::ChunkHash& h) {
    auto got = cache_->load_chunk(h, kSmall, server::DiskWait::allowed);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (!got || !*got) return "(none)";
    return body_text(**got);
  }

  fs::path root_;
  std::string prefix_;
  std::unique_ptr<zelvo::test::TestDatabase> database_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<CachedStore> cache_;
};

// Below and above what is read into memory: a miss fetches once and leaves a verified file in
// the local store's layout; a hit asks the store nothing.
TEST_F(CachedStoreTest, AMissFetchesOnceAndAHitAsksTheStoreNothing) {
  for (const std::size_t size : {0ul, 1000ul, 300'000ul}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size) + 1);
    const auto h = put_elsewhere(bytes);
    const auto before = cache_->counts();
    const auto gets = store_gets();
    EXPECT_TRUE(load(h) == bytes);
    EXPECT_EQ(store_gets(), gets + 1);
    ASSERT_TRUE(fs::exists(cached_file(h)));
    EXPECT_EQ(fs::file_size(cached_file(h)), size);
    EXPECT_TRUE(load(h) == bytes);
    EXPECT_TRUE(load(h) == bytes);
    EXPECT_EQ(store_gets(), gets + 1);
    const auto after = cache_->counts();
    EXPECT_EQ(after.misses, before.misses + 1);
    EXPECT_EQ(after.fills, before.fills + 1);
    EXPECT_EQ(after.hits, before.hits + 2);
    // The miss, too, is sent from the cache file.
    EXPECT_EQ(after.bytes_served, before.bytes_served + 3 * size);
    EXPECT_EQ(after.bytes, before.bytes + size);
  }
  // Not in the store: nothing, and nothing left behind.
  auto none = cache_->load_chunk(core::ChunkHash::of("never stored"), kSmall, server::DiskWait::allowed);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(files_under(cache_dir() / "tmp"), 0u);
  // An event loop never waits: a miss there is for the pool.
  const auto h = put_elsewhere(random_bytes(500, 77));
  auto on_loop = cache_->load_chunk(h, kSmall, server::DiskWait::never);
  ASSERT_FALSE(on_loop.has_value());
  EXPECT_EQ(on_loop.error().code, EAGAIN);
}

TEST_F(CachedStoreTest, ParallelMissesOfOneChunkMakeOneStoreGet) {
  const std::string bytes = random_bytes(4 << 20, 5);
  const auto h = put_elsewhere(bytes);
  const auto gets = store_gets();
  constexpr int kReaders = 32;
  std::vector<int> right(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back([&, i] { right[i] = load(h) == bytes; });
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_TRUE(right[i]) << i;
  EXPECT_EQ(store_gets(), gets + 1);
  EXPECT_EQ(cache_->counts().fills, 1u);
  EXPECT_EQ(cache_->counts().misses, 1u);
}

TEST_F(CachedStoreTest, ABudgetFarBelowTheWorkingSetHoldsWhileParallelLoadsGetTheRightBytes) {
  constexpr std::uint64_t kBudget = 1 << 20;
  open_cache(kBudget);
  std::vector<std::string> objects;
  std::vector<core::ChunkHash> hashes;
  for (unsigned i = 0; i < 24; ++i) {
    objects.push_back(random_bytes(50'000 + i * 7'000, 200 + i));
    hashes.push_back(put_elsewhere(objects.back()));
  }
  std::atomic<int> wrong{0}, over{0};
  std::vector<std::thread> pullers;
  for (unsigned t = 0; t < 8; ++t) {
    pullers.emplace_back([&, t] {
      std::mt19937 pick(t);
      for (int n = 0; n < 40; ++n) {
        const std::size_t i = pick() % objects.size();
        if (load(hashes[i]) != objects[i]) ++wrong;
        if (cache_->counts().bytes > kBudget) ++over;
      }
    });
  }
  for (auto& t : pullers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(over.load(), 0);
  EXPECT_GT(cache_->counts().evictions, 0u);
  EXPECT_LE(cache_->counts().bytes, kBudget);
  EXPECT_EQ(bytes_under(cache_dir() / "objects"), cache_->counts().bytes);
  EXPECT_EQ(files_under(cache_dir() / "tmp"), 0u);
  // A file being sent is not evicted: held open, it survives a pass over the whole set.
  constexpr std::size_t kHeld = 3;  // sent from its file, over kSmall
  auto held = cache_->load_chunk(hashes[kHeld], kSmall, server::DiskWait::allowed);
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_TRUE(std::holds_alternative<server::os::VerifiedFile>(**held));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i == kHeld) continue;
    EXPECT_TRUE(load(hashes[i]) == objects[i]) << i;
  }
  EXPECT_TRUE(fs::exists(cached_file(hashes[kHeld])));
  EXPECT_TRUE(body_text(**held) == objects[kHeld]);
  EXPECT_LE(bytes_under(cache_dir() / "objects"), kBudget);
}

// Damage in a cache file is caught on the way out; the object is fetched again and the caller
// still gets its bytes.
TEST_F(CachedStoreTest, AFlippedByteInACacheFileIsCaughtAndFetchedAgain) {
  for (const std::size_t size : {2000ul, 500'000ul}) {
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    const auto h = put_elsewhere(bytes);
    ASSERT_TRUE(load(h) == bytes);
    {
      std::fstream f(cached_file(h), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      f.put(static_cast<char>(bytes[size / 2] ^ 0x01));
    }
    const auto gets = store_gets();
    EXPECT_TRUE(load(h) == bytes);
    EXPECT_EQ(store_gets(), gets + 1);
    // The file is whole again: the next read is a hit.
    EXPECT_TRUE(load(h) == bytes);
    EXPECT_EQ(store_gets(), gets + 1);
  }
}

TEST_F(CachedStoreTest, UploadsAndManifestsAreWrittenThroughAndSurviveARestart) {
  const std::string chunk = random_bytes(200'000, 31);
  const auto h = core::ChunkHash::of(chunk);
  auto up = cache_->upload(h, chunk.size());
  up->add_all(chunk);
  auto done = up->finish();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, server::ChunkUpload::Outcome::created);
  const std::string manifest = core::to_bytes(core::Manifest{{core::FileEntry{"f", {core::ChunkRef{h, 200'000}}}}});
  const auto id = core::ChunkHash::of(manifest);
  ASSERT_TRUE(cache_->put_manifest(id, manifest).has_value());
  // Stored in the bucket as before.
  EXPECT_TRUE(cache_->inner().client().get(cache_->inner().key_of(db::ObjectKind::chunk, h)).has_value());

  const auto gets = store_gets();
  EXPECT_TRUE(load(h) == chunk);
  auto m = cache_->load_manifest(id, kSmall);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_TRUE(body_text(*m) == manifest);
  EXPECT_EQ(store_gets(), gets);

  // One directory, one cache: a second one opened on it is refused while the first lives.
  {
    const S3Engine engine = S3Engine::from_env();
    auto client = std::make_unique<objstore::S3Client>(engine.location(prefix_), engine.credentials);
    auto second = CachedStore::open(std::make_unique<server::S3Store>(std::move(client), *pool_, server::S3StoreOptions{}),
                                    cache_dir(), 64 << 20);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code, EBUSY);
  }
  // A restart: what a killed fill left in tmp/ goes, what was cached is served as before.
  std::ofstream(cache_dir() / "tmp" / "999999-1") << "half a chunk";
  open_cache(64 << 20);
  EXPECT_EQ(files_under(cache_dir() / "tmp"), 0u);
  EXPECT_EQ(cache_->counts().bytes, chunk.size() + manifest.size());
  EXPECT_EQ(cache_->counts().objects, 2u);
  const auto fresh = store_gets();
  EXPECT_TRUE(load(h) == chunk);
  ASSERT_TRUE(cache_->load_manifest(id, kSmall).has_value());
  EXPECT_EQ(store_gets(), fresh);
  EXPECT_EQ(cache_->counts().hits, 2u);
  // Restarted with less room: the least recently filled go first.
  open_cache(chunk.size());
  EXPECT_LE(cache_->counts().bytes, chunk.size());
  EXPECT_LE(bytes_under(cache_dir() / "objects") + bytes_under(cache_dir() / "manifests"), chunk.size());
}

// The index, not the cache, answers /have: a reaped chunk reads as missing (so the next push
// uploads it again) while its cached copy, whose bytes are right, is still served.
TEST_F(CachedStoreTest, AReapedChunkIsServedFromTheCacheWhilePresenceSaysMissing) {
  const std::string chunk = random_bytes(90'000, 41);
  const auto h = core::ChunkHash::of(chunk);
  auto up = cache_->upload(h, chunk.size());
  up->add_all(chunk);
  ASSERT_TRUE(up->finish().has_value());
  ASSERT_TRUE(pool_->with([&](db::Connection& c) { return c.exec("UPDATE chunks SET state = 2"); }).has_value());
  server::GcReport report;
  const db::IdSet no_builds;
  ASSERT_TRUE(cache_->sweep(server::LiveSet{no_builds, {}}, std::chrono::hours(24), false, report).has_value());
  ASSERT_TRUE(cache_->inner().client().get(cache_->inner().key_of(db::ObjectKind::chunk, h)).error().not_found());
  std::vector<bool> present;
  const std::vector<core::ChunkHash> asked{h};
  ASSERT_TRUE(cache_->present(asked, present).has_value());
  EXPECT_FALSE(present.at(0));
  EXPECT_TRUE(load(h) == chunk);
}

}  // namespace
