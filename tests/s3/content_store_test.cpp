// One contract for both content stores: the local directory and the object store on the
// run's Ceph engine (its index on the run's PostgreSQL cluster). Each case runs on both.
#include "server/content/content_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/manifest.hpp"
#include "server/content/local_store.hpp"
#include "server/content/s3_store.hpp"
#include "server/db/pool.hpp"
#include "tests/support/pg_database.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/s3_engine.hpp"

namespace {

namespace fs = std::filesystem;
using server::ChunkUpload;
using server::ContentStore;
using zelvo::test::S3Engine;

using zelvo::test::random_bytes;

// Returns a chunk body's bytes, whichever form the store gave. The string alternative is returned
// as is. Otherwise the whole verified file is read with one pread at offset 0, which leaves the
// descriptor's own offset untouched. A short read is recorded as a test failure, but the
// zero-filled buffer is still returned.
std::string body_text(const server::ChunkBody& body) {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  const auto& file = std::get<server::os::VerifiedFile>(body);
  std::string out(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

// The grace given to every sweep here. age_everything subtracts two days, which puts those objects
// past it, while anything uploaded or asked for afterwards is still inside it.
constexpr auto kDay = std::chrono::hours(24);

// Runs each contract case against one store chosen by the parameter, "local" or "s3". store_ is
// the store under test, and local_ or s3_ keeps a typed handle to the same backend for helpers
// that must reach behind the interface. s3_ stays null on the local run, and that is how the
// helpers tell the two backends apart.
class ContentStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The directory name joins the process id and a fresh prefix, so concurrent runs never share
    // it. It is made for both backends because the pool's Location is also given it.
    root_ = fs::path(::testing::TempDir()) / ("zelvo-content-" + std::to_string(::getpid()) + "-" + S3Engine::unique_prefix());
    fs::create_directories(root_);
    if (GetParam() == "local") {
      // local_ and store_ are both built from the one opened store, so damage() writes at the very
      // path the store under test reads.
      auto opened = server::disk::LocalStore::open(root_);
      ASSERT_TRUE(opened.has_value());
      local_ = std::make_unique<server::disk::LocalStore>(*opened);
      store_ = std::make_unique<server::LocalContentStore>(*opened);
      return;
    }
    // Object store run: a fresh test database, a pool of two connections and a client under its
    // own unique key prefix, so no test sees another test's objects or index rows.
    database_ = std::make_unique<zelvo::test::TestDatabase>();
    auto pool = db::Pool::open(db::Location{root_, database_->url()}, 2);
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = std::move(*pool);
    const S3Engine engine = S3Engine::from_env();
    auto client = std::make_unique<objstore::S3Client>(engine.location(S3Engine::unique_prefix()), engine.credentials);
    server::S3StoreOptions options;
    // One minute, well under kDay and under the two days that age_everything subtracts.
    options.touch_age = std::chrono::seconds(60);
    auto s3 = std::make_unique<server::S3Store>(std::move(client), *pool_, options);
    // Non-owning pointer: store_ owns the S3Store, and s3_ stays valid until TearDown resets
    // store_.
    s3_ = s3.get();
    store_ = std::move(s3);
  }
  void TearDown() override {
    // Released in reverse order of construction. The store was built over *pool_ and the pool over
    // the database, so none is torn down before what was built on it; the directory goes last.
    store_.reset();
    pool_.reset();
    database_.reset();
    fs::remove_all(root_);
  }

  ChunkUpload::Outcome upload(const std::string& bytes, std::optional<core::ChunkHash> as = std::nullopt) {
    // The chunk is declared under `as` when one is given, so a test can claim a hash that does not
    // match the bytes.
    auto up = store_->upload(as.value_or(core::ChunkHash::of(bytes)), bytes.size());
    // In parts, as a request body arrives.
    for (std::size_t at = 0; at < bytes.size(); at += 100'000) up->add(std::string_view(bytes).substr(at, 100'000));
    auto done = up->finish();
    EXPECT_TRUE(done.has_value()) << done.error().message;
    // Bytes are fed in parts of 100,000: 300,000 bytes become three add() calls and 1,000 bytes a
    // single one. On an error the failure is recorded and mismatch is returned, so a caller
    // expecting created or existed fails too.
    return done.value_or(ChunkUpload::Outcome::mismatch);
  }

  // Asks the batch present() about a single hash and returns its one answer. out.at(0) throws if
  // the store filled nothing, instead of reading past the vector.
  bool present(const core::ChunkHash& h) {
    std::vector<bool> out;
    const std::vector<core::ChunkHash> one{h};
    EXPECT_TRUE(store_->present(one, out).has_value());
    return out.at(0);
  }

  // Whether the chunk can be read, without refreshing anything as present() does.
  bool readable(const core::ChunkHash& h) {
    // load_chunk's outer result carries errors and its inner optional carries absence. So this is
    // true only when the load succeeded and found the chunk; an error is also recorded as a
    // failure.
    auto got = store_->load_chunk(h, 64 * 1024, server::DiskWait::allowed);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got && got->has_value();
  }

  // Ages every object by `by`: file times here, leases in the index there.
  void age_everything(std::chrono::seconds by) {
    if (s3_ == nullptr) {
      for (const auto& e : fs::recursive_directory_iterator(root_)) {
        if (!e.is_regular_file()) continue;
        struct stat st{};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        // Local store: every regular file under root_ has its access and modification times moved
        // back by `by` whole seconds, with nanoseconds dropped.
        const timespec times[2] = {{st.st_atim.tv_sec - by.count(), 0}, {st.st_mtim.tv_sec - by.count(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
      }
      return;
    }
    // Object store: touched_at is lowered by the same number of seconds in every row of both the
    // chunk and the manifest tables, one statement per table.
    for (const char* table : {"chunks", "manifest_objects"}) {
      auto done = pool_->with([&](db::Connection& c) {
        return c.exec(std::string("UPDATE ") + table + " SET touched_at = touched_at - " + std::to_string(by.count()));
      });
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  }

  // Puts wrong bytes where the chunk's object is.
  void damage(const core::ChunkHash& h) {
    if (s3_ == nullptr) {
      // Local store: truncates the chunk's file and writes 13 other bytes in its place.
      std::ofstream(local_->chunk_path(h), std::ios::binary | std::ios::trunc) << "not the chunk";
      return;
    }
    // The final false makes this a plain put, so it overwrites the stored object instead of
    // reporting existed as a conditional put would.
    ASSERT_TRUE(s3_->client().put(s3_->client().location().chunk_key(h), std::string_view("not the chunk"), false));
  }

  server::GcReport sweep(const db::IdSet& live_builds, std::vector<core::ChunkHash> live_chunks, bool dry_run) {
    // Turns the live chunks into their sort keys and sorts them ascending before building the
    // LiveSet; the grace is always kDay. The report is returned even when the sweep failed, and
    // that failure is recorded.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    for (const auto& h : live_chunks) keys.push_back(core::sort_key(h));
    std::sort(keys.begin(), keys.end());
    server::GcReport report;
    auto swept = store_->sweep(server::LiveSet{live_builds, keys}, kDay, dry_run, report);
    EXPECT_TRUE(swept.has_value()) << swept.error().message;
    return report;
  }

  fs::path root_;
  std::unique_ptr<zelvo::test::TestDatabase> database_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<server::disk::LocalStore> local_;
  // Null on the local run.
  server::S3Store* s3_ = nullptr;
  std::unique_ptr<ContentStore> store_;
};

TEST_P(ContentStoreContract, UploadsAreVerifiedStoredOnceAndReadBack) {
  const std::string bytes = random_bytes(300'000, 1);
  const auto h = core::ChunkHash::of(bytes);
  EXPECT_FALSE(present(h));
  // Bytes declared under another hash are refused as mismatch and stored under neither hash, as
  // the next check and the final count show.
  EXPECT_EQ(upload(bytes, core::ChunkHash::of("other")), ChunkUpload::Outcome::mismatch);
  EXPECT_FALSE(present(core::ChunkHash::of("other")));
  EXPECT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  // A second upload of the same bytes reports existed and stores no second copy.
  EXPECT_EQ(upload(bytes), ChunkUpload::Outcome::existed);
  EXPECT_TRUE(present(h));

  // In request order, repeats kept.
  const auto missing = core::ChunkHash::of("missing");
  const std::vector<core::ChunkHash> asked{missing, h, missing};
  std::vector<bool> found;
  ASSERT_TRUE(store_->present(asked, found).has_value());
  EXPECT_EQ(found, (std::vector<bool>{false, true, false}));

  auto got = store_->load_chunk(h, 64 * 1024, server::DiskWait::allowed);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(body_text(**got) == bytes);
  auto none = store_->load_chunk(missing, 64 * 1024, server::DiskWait::allowed);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  auto counted = store_->count();
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  // One chunk of 300,000 bytes: the mismatched upload stored nothing and the repeat added nothing.
  EXPECT_EQ(counted->chunks, 1);
  EXPECT_EQ(counted->bytes, 300'000);
}

TEST_P(ContentStoreContract, DamagedObjectIsAnErrorNeverItsBytes) {
  const std::string bytes = random_bytes(1000, 2);
  const auto h = core::ChunkHash::of(bytes);
  ASSERT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  damage(h);
  auto got = store_->load_chunk(h, 64 * 1024, server::DiskWait::allowed);
  ASSERT_FALSE(got.has_value());
  // A damaged object gives an error flagged corrupt rather than the wrong bytes.
  EXPECT_TRUE(got.error().corrupt);
  EXPECT_TRUE(got.error().message.starts_with("corrupt chunk object ")) << got.error().message;
}

TEST_P(ContentStoreContract, ManifestsRoundTripAndMissingOnesAreNotFound) {
  const std::string a = random_bytes(500, 3), b = random_bytes(700, 4);
  core::Manifest m{{core::FileEntry{"data/a.pak", {core::ChunkRef{core::ChunkHash::of(a), 500},
                                                    core::ChunkRef{core::ChunkHash::of(b), 700}}}}};
  const std::string encoded = core::to_bytes(m);
  const auto id = core::ChunkHash::of(encoded);
  ASSERT_TRUE(store_->put_manifest(id, encoded).has_value());
  // Putting the same manifest twice succeeds both times.
  ASSERT_TRUE(store_->put_manifest(id, encoded).has_value());
  auto got = store_->load_manifest(id, 64 * 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(body_text(*got), encoded);
  std::vector<core::ChunkHash> refs;
  // manifest_chunks reports each chunk reference in file order, here a then b.
  ASSERT_TRUE(store_->manifest_chunks(id, [&](const core::ChunkHash& h) { refs.push_back(h); }).has_value());
  EXPECT_EQ(refs, (std::vector<core::ChunkHash>{core::ChunkHash::of(a), core::ChunkHash::of(b)}));

  auto missing = store_->load_manifest(core::ChunkHash::of("no manifest"), 64 * 1024);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
}

// Three chunks and two manifests are aged two days, past kDay; then reused is asked for and young
// is uploaded, keeping both inside the grace. kept_id is the only live build and live the only
// live chunk, so old_garbage is the one unprotected chunk. The sweep removes 1 chunk of 200 bytes
// and keeps live, reused and young: 3 chunks and 100 + 300 + 400 = 800 bytes. The dead manifest,
// aged and not a live build, goes too.
TEST_P(ContentStoreContract, SweepRemovesOnlyUnreferencedObjectsPastTheGrace) {
  const std::string live = random_bytes(100, 5), old_garbage = random_bytes(200, 6), reused = random_bytes(300, 7);
  for (const auto& bytes : {live, old_garbage, reused}) ASSERT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  core::Manifest m{{core::FileEntry{"f", {core::ChunkRef{core::ChunkHash::of(live), 100}}}}};
  const std::string kept_manifest = core::to_bytes(m);
  m.files[0].path = "g";
  const std::string dead_manifest = core::to_bytes(m);
  const auto kept_id = core::ChunkHash::of(kept_manifest), dead_id = core::ChunkHash::of(dead_manifest);
  ASSERT_TRUE(store_->put_manifest(kept_id, kept_manifest).has_value());
  ASSERT_TRUE(store_->put_manifest(dead_id, dead_manifest).has_value());
  age_everything(std::chrono::seconds(2 * 86400));
  // A push asks for this one now: present, so protected for the grace from here.
  EXPECT_TRUE(present(core::ChunkHash::of(reused)));
  const std::string young = random_bytes(400, 8);
  ASSERT_EQ(upload(young), ChunkUpload::Outcome::created);

  const db::IdSet live_builds{kept_id};
  // A dry run reports the same counts as the real run but leaves old_garbage readable.
  const auto dry = sweep(live_builds, {core::ChunkHash::of(live)}, true);
  EXPECT_EQ(dry.removed_chunks, 1u);
  EXPECT_EQ(dry.removed_bytes, 200u);
  EXPECT_EQ(dry.kept_chunks, 3u);
  EXPECT_TRUE(readable(core::ChunkHash::of(old_garbage)));

  const auto real = sweep(live_builds, {core::ChunkHash::of(live)}, false);
  EXPECT_EQ(real.removed_chunks, 1u);
  EXPECT_EQ(real.removed_bytes, 200u);
  EXPECT_EQ(real.kept_chunks, 3u);
  EXPECT_EQ(real.kept_bytes, 800u);
  EXPECT_FALSE(readable(core::ChunkHash::of(old_garbage)));
  EXPECT_FALSE(present(core::ChunkHash::of(old_garbage)));
  for (const auto& bytes : {live, reused, young}) EXPECT_TRUE(readable(core::ChunkHash::of(bytes)));
  EXPECT_TRUE(store_->load_manifest(kept_id, 64 * 1024).has_value());
  // After the real sweep, the manifest outside the live builds is gone while the kept one still
  // loads.
  EXPECT_TRUE(store_->load_manifest(dead_id, 64 * 1024).error().not_found());
  // Uploaded again after its removal, it is whole again.
  EXPECT_EQ(upload(old_garbage), ChunkUpload::Outcome::created);
  EXPECT_TRUE(present(core::ChunkHash::of(old_garbage)));
}

// An object store's row that a sweep doomed but has not reaped yet: an upload revives it and
// writes the object again, and the reap then leaves it alone.
class ObjectStoreIndex : public ContentStoreContract {};

// Sets every chunk row to state 2, which this test treats as doomed: present() then answers false
// while the object is still stored.
TEST_P(ObjectStoreIndex, UploadOfADoomedObjectRevivesIt) {
  const std::string bytes = random_bytes(1000, 9);
  const auto h = core::ChunkHash::of(bytes);
  ASSERT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  auto doomed = pool_->with([&](db::Connection& c) { return c.exec("UPDATE chunks SET state = 2"); });
  ASSERT_TRUE(doomed.has_value());
  EXPECT_FALSE(present(h));
  // The reap of an earlier sweep's doomed row deletes the object...
  sweep({}, {}, false);
  EXPECT_FALSE(present(h));
  // The object itself is gone from the store, not only hidden by the index.
  ASSERT_TRUE(s3_->client().get(s3_->client().location().chunk_key(h)).error().not_found());
  // ...and an upload of it stores it again, whole.
  EXPECT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  // Doomed again, this time with the object in place. The next upload still reports created, and
  // the sweep that follows leaves the chunk present with its bytes intact.
  ASSERT_TRUE(pool_->with([&](db::Connection& c) { return c.exec("UPDATE chunks SET state = 2"); }).has_value());
  EXPECT_EQ(upload(bytes), ChunkUpload::Outcome::created);
  sweep({}, {}, false);
  EXPECT_TRUE(present(h));
  auto got = store_->load_chunk(h, 64 * 1024, server::DiskWait::allowed);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(body_text(**got) == bytes);
}

// Test names end in the parameter, e.g.
// Stores/ContentStoreContract.UploadsAreVerifiedStoredOnceAndReadBack/local.
INSTANTIATE_TEST_SUITE_P(Stores, ContentStoreContract, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });
// The index cases run only on the object store, since they use pool_ and s3_, both null on the
// local run.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreIndex, ::testing::Values("s3"), [](const auto& info) { return info.param; });

}  // namespace
