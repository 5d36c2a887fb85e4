// The sweep on a small fixture store: which builds, manifests and chunks survive, the grace
// margin, dry runs, event pruning, failures; the server's sweep wrapper; and the refresh of
// chunks that a push reuses.

#include "server/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "server/app.hpp"
#include "server/blocking_pool.hpp"
#include "server/content/local_store.hpp"
#include "server/db/builds.hpp"
#include "server/db/pool.hpp"
#include "tests/support/meta_engines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ChunkHash;
using server::GcReport;
using ::testing::HasSubstr;

constexpr std::int64_t kDay = 86400;

std::int64_t now_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// Sets both file times to `ago` seconds before now.
void age(const fs::path& p, std::int64_t ago) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec -= ago;
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

server::GcOptions options(std::uint32_t keep_history, std::uint32_t keep_days, bool dry_run) {
  server::GcOptions o;
  o.max_age = std::chrono::seconds(std::int64_t{keep_days} * kDay);
  o.keep_history = keep_history;
  o.dry_run = dry_run;
  return o;
}

// A store and its metadata on the suite's engine.
class GcTest : public zelvo::test::MetaTest {
 public:  // the failure table arranges through a GcTest&
  void SetUp() override {
    MetaTest::SetUp();
    auto s = server::disk::LocalStore::open(root());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_.emplace(*s);
    auto c = db::Pool::open(location(), 1);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    db_ = std::move(*c);
  }
  void TearDown() override {
    db_.reset();
    content_.reset();
    store_.reset();
    MetaTest::TearDown();
  }
  using MetaTest::root;

  // Starts again on an empty store and database (each case of a table gets its own).
  void reset() {
    TearDown();
    chunks_.clear();
    manifests_.clear();
    builds_.clear();
    SetUp();
    ASSERT_FALSE(HasFatalFailure());
  }

  const server::disk::LocalStore& store() const { return *store_; }
  // The same directory as the server's content store.
  server::ContentStore& content() {
    if (!content_) content_ = std::make_unique<server::LocalContentStore>(*store_);
    return *content_;
  }
  db::Pool& db() { return *db_; }

  // Stores a chunk whose bytes (and size) are unique to the name, modified `ago` seconds ago.
  ChunkHash chunk(const std::string& name, std::int64_t ago = 2 * kDay) {
    std::string bytes = name + std::string(10 * (chunks_.size() + 1), '.');
    ChunkHash h = ChunkHash::of(bytes);
    EXPECT_TRUE(store().put_chunk(h, bytes).value_or(false)) << name;
    age(store().chunk_path(h), ago);
    chunks_[name] = {h, bytes.size()};
    return h;
  }

  // Stores a manifest of one file made of the named chunks, modified `ago` seconds ago.
  ChunkHash manifest(const std::string& name, const std::vector<std::string>& chunk_names,
                     std::int64_t ago = 2 * kDay) {
    core::FileEntry f{name + ".pak", {}};
    for (const auto& c : chunk_names) {
      const auto& [h, size] = chunks_.at(c);
      f.chunks.push_back({h, static_cast<std::uint32_t>(size)});
    }
    auto id = store().put_manifest(core::Manifest{{f}});
    EXPECT_TRUE(id.has_value());
    age(store().manifest_path(*id), ago);
    manifests_[name] = *id;
    return *id;
  }

  // Stores and registers a build of game g, registered `registered_ago` seconds ago.
  ChunkHash build(const std::string& name, const std::vector<std::string>& chunk_names,
                  std::int64_t registered_ago = 30 * kDay, std::int64_t manifest_ago = 2 * kDay) {
    return enrol(name, manifest(name, chunk_names, manifest_ago), registered_ago);
  }

  // Registers the stored manifest id as build `name` of game g, `registered_ago` seconds ago.
  ChunkHash enrol(const std::string& name, ChunkHash id, std::int64_t registered_ago) {
    db().with([&](db::Connection& c) {
      auto r = db::register_build(c, id, core::BuildMeta{"g", "win"}, 1, 1, 1, "ana");
      ASSERT_TRUE(r.has_value() && *r) << name;
      run_sql(c, "UPDATE builds SET created_at = unixepoch() - ?2 WHERE id = ?1", id, registered_ago);
    });
    builds_[name] = id;
    return id;
  }

  // Moves stream g/NAME/win to the build, as a move does: pointer plus history row.
  void move_stream(const std::string& stream, const std::string& build_name) {
    db().with([&](db::Connection& c) {
      auto up = c.prepare(
          "INSERT INTO streams (game, name, platform, build_id) VALUES ('g', ?2, 'win', ?1) "
          "ON CONFLICT (game, name, platform) DO UPDATE SET build_id = excluded.build_id");
      ASSERT_TRUE(up.has_value());
      up->bind_blob(1, builds_.at(build_name).bytes).bind_text(2, stream);
      ASSERT_TRUE(up->run().has_value());
      auto hist = c.prepare(
          "INSERT INTO stream_history (game, name, platform, build_id) VALUES ('g', ?2, 'win', ?1)");
      ASSERT_TRUE(hist.has_value());
      hist->bind_blob(1, builds_.at(build_name).bytes).bind_text(2, stream);
      ASSERT_TRUE(hist->run().has_value());
    });
  }

  static void run_sql(db::Connection& c, std::string_view sql, std::optional<ChunkHash> id = {},
                      std::optional<std::int64_t> n = {}) {
    auto st = c.prepare(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    if (id) st->bind_blob(1, id->bytes);
    if (n) st->bind_int64(2, *n);
    auto done = st->run();
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  void sql(std::string_view statement) {
    db().with([&](db::Connection& c) { run_sql(c, statement); });
  }

  std::vector<std::string> rows(std::string_view query) {
    std::vector<std::string> out;
    db().with([&](db::Connection& c) {
      auto st = c.prepare(query);
      ASSERT_TRUE(st.has_value()) << st.error().message;
      while (st->step().value_or(false)) out.push_back(st->column_text(0));
    });
    return out;
  }

  // Names of the registered builds.
  std::set<std::string> db_builds() {
    std::set<std::string> out;
    db().with([&](db::Connection& c) {
      auto st = c.prepare("SELECT id FROM builds");
      ASSERT_TRUE(st.has_value());
      while (st->step().value_or(false)) out.insert(name_of(builds_, *db::column_id(*st, 0)));
    });
    return out;
  }
  // Names of the builds of the history rows, in move order.
  std::vector<std::string> history() {
    std::vector<std::string> out;
    db().with([&](db::Connection& c) {
      auto st = c.prepare("SELECT build_id FROM stream_history ORDER BY seq");
      ASSERT_TRUE(st.has_value());
      while (st->step().value_or(false)) out.push_back(name_of(builds_, *db::column_id(*st, 0)));
    });
    return out;
  }
  std::set<std::string> chunk_files() {
    std::set<std::string> out;
    auto listed = store().chunks();
    EXPECT_TRUE(listed.has_value());
    for (const auto& e : listed.value_or(std::vector<server::disk::ChunkEntry>{})) out.insert(chunk_name(e.hash));
    return out;
  }
  std::set<std::string> manifest_files() {
    std::set<std::string> out;
    auto listed = store().manifests();
    EXPECT_TRUE(listed.has_value());
    for (const auto& e : listed.value_or(std::vector<server::disk::ManifestEntry>{}))
      out.insert(name_of(manifests_, e.hash));
    return out;
  }
  std::string chunk_name(const ChunkHash& h) const {
    for (const auto& [name, c] : chunks_)
      if (c.first == h) return name;
    return "?" + h.to_hex();
  }
  static std::string name_of(const std::map<std::string, ChunkHash>& names, const ChunkHash& h) {
    for (const auto& [name, id] : names)
      if (id == h) return name;
    return "?" + h.to_hex();
  }

  // The report a sweep must give when exactly the named chunks go.
  GcReport expected_report(std::uint64_t builds, const std::set<std::string>& removed_chunks) const {
    GcReport r;
    r.removed_builds = builds;
    for (const auto& [name, c] : chunks_) {
      if (removed_chunks.contains(name)) {
        ++r.removed_chunks;
        r.removed_bytes += c.second;
      } else {
        ++r.kept_chunks;
        r.kept_bytes += c.second;
      }
    }
    return r;
  }

  std::optional<server::disk::LocalStore> store_;
  std::unique_ptr<server::LocalContentStore> content_;
  std::unique_ptr<db::Pool> db_;
  std::map<std::string, std::pair<ChunkHash, std::size_t>> chunks_;
  std::map<std::string, ChunkHash> manifests_;
  std::map<std::string, ChunkHash> builds_;
};

void expect_report(const GcReport& got, const GcReport& want, const std::string& label) {
  EXPECT_EQ(got.removed_builds, want.removed_builds) << label;
  EXPECT_EQ(got.removed_chunks, want.removed_chunks) << label;
  EXPECT_EQ(got.removed_bytes, want.removed_bytes) << label;
  EXPECT_EQ(got.kept_chunks, want.kept_chunks) << label;
  EXPECT_EQ(got.kept_bytes, want.kept_bytes) << label;
}

template <class T>
std::set<T> minus(std::set<T> a, const std::set<T>& b) {
  for (const auto& x : b) a.erase(x);
  return a;
}

// What happens to files alone, the same whichever engine holds the metadata.
using GcFiles = zelvo::test::OnSqlite<GcTest>;

TEST_P(GcTest, EmptyStoreReportsZeros) {
  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  expect_report(*r, GcReport{}, "empty");
}

// The fixture: stream g/main/win moved h3, h2, s; stream g/beta/win moved h3, p; p is also
// pinned; y is registered just now; d nothing keeps. All but y were registered 30 days ago.
// Chunk files are two days old except where the margin is under test.
class GcSweep : public GcTest {
 protected:
  void SetUp() override {
    GcTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* c : {"cs", "ch2", "ch3", "cp", "cd", "shared", "stale"}) chunk(c);
    chunk("cy", 60);                     // written with its young build
    chunk("fresh", 60);                  // uploaded for a push not registered yet
    chunk("edge_in", kDay - 60);         // just inside the margin
    chunk("edge_out", kDay + 60);        // just outside
    build("s", {"cs", "shared"});
    build("h2", {"ch2"});
    build("h3", {"ch3"});
    build("p", {"cp"});
    build("y", {"cy"}, 0, 60);
    build("d", {"cd", "shared"});
    manifest("orphan_old", {"stale"});
    manifest("orphan_new", {"stale"}, 60);
    db().with([&](db::Connection& c) {
      auto r = db::flag_build(c, builds_.at("p"), std::nullopt, true, std::nullopt);
      ASSERT_TRUE(r.has_value() && *r);
    });
    for (const char* b : {"h3", "h2", "s"}) move_stream("main", b);
    for (const char* b : {"h3", "p"}) move_stream("beta", b);
    // Events just inside and just outside 90 days.
    sql("INSERT INTO events (at, who, action, detail) VALUES (unixepoch() - 90 * 86400 + 60, 'ana', 'push', 'kept')");
    sql("INSERT INTO events (at, who, action, detail) VALUES (unixepoch() - 90 * 86400 - 60, 'ana', 'push', 'pruned')");
  }
};

TEST_P(GcSweep, RemovesWhatNothingKeeps) {
  struct Case {
    std::string label;
    std::uint32_t keep_history, keep_days;
    std::set<std::string> removed_builds, removed_chunks, removed_manifests;
  };
  const std::vector<Case> cases = {
      // h3 is among beta's last two moves though not among main's: history counts per stream.
      {"history 2", 2, 7, {"d"}, {"cd", "stale", "edge_out"}, {"d", "orphan_old"}},
      {"history 1", 1, 7, {"h2", "h3", "d"}, {"ch2", "ch3", "cd", "stale", "edge_out"}, {"h2", "h3", "d", "orphan_old"}},
      {"history 0", 0, 7, {"h2", "h3", "d"}, {"ch2", "ch3", "cd", "stale", "edge_out"}, {"h2", "h3", "d", "orphan_old"}},
      {"all history", 14, 7, {"d"}, {"cd", "stale", "edge_out"}, {"d", "orphan_old"}},
      // No age protection: y goes from the database, but its files are inside the margin.
      {"keep_days 0", 2, 0, {"d", "y"}, {"cd", "stale", "edge_out"}, {"d", "orphan_old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    const auto builds_before = db_builds();
    const auto history_before = history();
    const auto chunks_before = chunk_files();
    const auto manifests_before = manifest_files();

    auto r = gc::run(content(), db(), options(c.keep_history, c.keep_days, false));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    expect_report(*r, expected_report(c.removed_builds.size(), c.removed_chunks), c.label);

    EXPECT_EQ(db_builds(), minus(builds_before, c.removed_builds));
    std::vector<std::string> history_left;
    for (const auto& b : history_before)
      if (!c.removed_builds.contains(b)) history_left.push_back(b);
    EXPECT_EQ(history(), history_left);
    EXPECT_EQ(chunk_files(), minus(chunks_before, c.removed_chunks));
    EXPECT_EQ(manifest_files(), minus(manifests_before, c.removed_manifests));
    EXPECT_EQ(rows("SELECT detail FROM events"), std::vector<std::string>{"kept"});

    // A second sweep finds nothing more to remove.
    auto again = gc::run(content(), db(), options(c.keep_history, c.keep_days, false));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->removed_builds, 0u);
    EXPECT_EQ(again->removed_chunks, 0u);
  }
}

TEST_P(GcSweep, DryRunChangesNothingAndReportsTheRealRun) {
  const auto builds_before = db_builds();
  const auto history_before = history();
  const auto chunks_before = chunk_files();
  const auto manifests_before = manifest_files();
  const auto events_before = rows("SELECT detail FROM events ORDER BY seq");
  std::map<std::string, std::int64_t> mtimes;
  for (const auto& [name, c] : chunks_) mtimes[name] = mtime_of(store().chunk_path(c.first));

  auto dry = gc::run(content(), db(), options(1, 7, true));
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  expect_report(*dry, expected_report(3, {"ch2", "ch3", "cd", "stale", "edge_out"}), "dry");

  EXPECT_EQ(db_builds(), builds_before);
  EXPECT_EQ(history(), history_before);
  EXPECT_EQ(chunk_files(), chunks_before);
  EXPECT_EQ(manifest_files(), manifests_before);
  EXPECT_EQ(rows("SELECT detail FROM events ORDER BY seq"), events_before);
  for (const auto& [name, c] : chunks_) EXPECT_EQ(mtime_of(store().chunk_path(c.first)), mtimes[name]) << name;

  auto real = gc::run(content(), db(), options(1, 7, false));
  ASSERT_TRUE(real.has_value()) << real.error().message;
  expect_report(*real, *dry, "real after dry");
}

TEST_F(GcFiles, SweepRemovesTemporaryFilesOnlyOnceOlderThanTheGrace) {
  const fs::path tmp = store().root() / "tmp";
  std::ofstream(tmp / "4242-1") << "left by a writer killed mid-write";
  age(tmp / "4242-1", 2 * kDay);
  std::ofstream(tmp / "4242-2") << "being written right now";
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.insert(e.path().filename().string());
    return names;
  };
  ASSERT_TRUE(gc::run(content(), db(), options(14, 7, true)).has_value());
  EXPECT_EQ(listing(), (std::set<std::string>{"4242-1", "4242-2"})) << "a dry run removes nothing";
  ASSERT_TRUE(gc::run(content(), db(), options(14, 7, false)).has_value());
  EXPECT_EQ(listing(), (std::set<std::string>{"4242-2"}));
}

TEST_P(GcTest, UnpinningMakesABuildRemovable) {
  chunk("c");
  ChunkHash id = build("b", {"c"});
  auto pin = [&](bool pinned) {
    db().with([&](db::Connection& c) { ASSERT_TRUE(db::flag_build(c, id, std::nullopt, pinned, std::nullopt)); });
  };
  pin(true);
  auto kept = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(kept.has_value());
  expect_report(*kept, expected_report(0, {}), "pinned");
  pin(false);
  auto removed = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(removed.has_value());
  expect_report(*removed, expected_report(1, {"c"}), "unpinned");
  EXPECT_TRUE(db_builds().empty());
  EXPECT_TRUE(manifest_files().empty());
}

TEST_F(GcFiles, UnreadableManifestOfALiveBuildProtectsNothing) {
  struct Case {
    std::string label;
    void (*spoil)(const fs::path& manifest);
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& m) { fs::remove(m); }},
      {"damaged", [](const fs::path& m) { std::ofstream(m, std::ios::trunc) << "zem1 garbage"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    chunk(c.label + "-used");
    chunk(c.label + "-young", 60);
    ChunkHash id = build(c.label, {c.label + "-used", c.label + "-young"});
    db().with([&](db::Connection& conn) { ASSERT_TRUE(db::flag_build(conn, id, std::nullopt, true, std::nullopt)); });
    c.spoil(store().manifest_path(id));
  }
  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  expect_report(*r, expected_report(0, {"missing-used", "damaged-used"}), "spoiled");
  EXPECT_EQ(chunk_files(), (std::set<std::string>{"missing-young", "damaged-young"}));
  EXPECT_EQ(db_builds(), (std::set<std::string>{"missing", "damaged"}));
}

// A live manifest that is there but cannot be read (here: a directory, EISDIR) may protect
// chunks in use: the sweep fails before it deletes any file.
TEST_F(GcFiles, ReadErrorOfALiveManifestStopsTheSweepBeforeDeleting) {
  chunk("used");
  chunk("unused");
  ChunkHash id = build("live", {"used"});
  db().with([&](db::Connection& conn) { ASSERT_TRUE(db::flag_build(conn, id, std::nullopt, true, std::nullopt)); });
  fs::remove(store().manifest_path(id));
  fs::create_directory(store().manifest_path(id));
  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (core::Error{EISDIR, "manifest " + id.to_hex() + ": " + core::system_error_text(EISDIR)}));
  EXPECT_EQ(chunk_files(), (std::set<std::string>{"used", "unused"}));
}

// Live manifests are read a piece at a time: references anywhere in a manifest much larger
// than a piece protect their chunks (also one split between two pieces), and one that turns
// out broken halfway protects none, not even those read before the fault.
TEST_F(GcFiles, LiveManifestsAreStreamed) {
  for (const char* c : {"first", "split", "last", "same path", "cut before", "cut after"}) chunk(c);
  auto ref = [&](const std::string& name) {
    const auto& [h, size] = chunks_.at(name);
    return core::ChunkRef{h, static_cast<std::uint32_t>(size)};
  };
  auto store_manifest = [&](const std::string& name, const std::string& bytes) {
    const ChunkHash id = ChunkHash::of(bytes);
    EXPECT_TRUE(store().put_manifest_bytes(id, bytes).has_value()) << name;
    age(store().manifest_path(id), 2 * kDay);
    manifests_[name] = id;
    enrol(name, id, 60);  // young, so live
  };

  // Records start at 8 + 2 + 9 + 4 = 23; the record at `split` spans the end of the first piece.
  static_assert((server::disk::kManifestPiece - 23) % 20 != 0);
  const std::size_t split = (server::disk::kManifestPiece - 23) / 20;
  core::FileEntry big{"many.pak", {}};
  for (std::uint32_t i = 0; i < split + 1000; ++i) {
    ChunkHash h;
    std::memcpy(h.bytes.data(), &i, sizeof i);
    big.chunks.push_back({h, 1});
  }
  big.chunks.front() = ref("first");
  big.chunks[split] = ref("split");
  store_manifest("big", core::to_bytes(core::Manifest{{big, core::FileEntry{"tail", {ref("last")}}}}));

  // Two entries of one path: refused at upload now, but a stored manifest is still read.
  store_manifest("twice", core::to_bytes(core::Manifest{{{"p", {ref("same path")}}, {"p", {}}}}));

  // Ends in the middle of its second record, yet its name is the hash of what is there.
  const std::string whole = core::to_bytes(core::Manifest{{{"cut.pak", {ref("cut before"), ref("cut after")}}}});
  store_manifest("cut", whole.substr(0, whole.size() - 5));

  auto r = gc::run(content(), db(), options(0, 7, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  expect_report(*r, expected_report(0, {"cut before", "cut after"}), "streamed");
  EXPECT_EQ(chunk_files(), (std::set<std::string>{"first", "split", "last", "same path"}));
}

TEST_P(GcTest, ADatabaseErrorStopsTheSweepBeforeDeleting) {
  chunk("c");
  build("dead", {"c"});
  sql("DROP TABLE streams");
  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 0);
  EXPECT_THAT(r.error().message, HasSubstr("streams"));  // each engine words it its own way
  EXPECT_EQ(db_builds(), std::set<std::string>{"dead"});
  EXPECT_EQ(chunk_files(), std::set<std::string>{"c"});
}

TEST_F(GcFiles, FailuresStopTheSweep) {
  struct Case {
    std::string label;
    void (*arrange)(GcTest& t);
    core::Error error;
  };
  // Upper-case names are listed (either case parses) but are not where the hash says: the
  // same as a file another sweep removed between listing and deletion.
  const std::vector<Case> cases = {
      {"chunk listing",
       [](GcTest& t) {
         fs::remove_all(t.root() / "objects");
         std::ofstream(t.root() / "objects") << "x";
       },
       core::os_error(ENOTDIR)},
      {"manifest listing",
       [](GcTest& t) {
         fs::remove_all(t.root() / "manifests");
         std::ofstream(t.root() / "manifests") << "x";
       },
       core::os_error(ENOTDIR)},
      {"chunk gone",
       [](GcTest& t) {
         fs::path p = t.root() / "objects" / "AB" / "CDEF0123456789ABCDEF0123456789";
         fs::create_directories(p.parent_path());
         std::ofstream(p) << "x";
         age(p, 2 * kDay);
       },
       core::os_error(ENOENT)},
      {"manifest gone",
       [](GcTest& t) {
         fs::path p = t.root() / "manifests" / "ABCDEF0123456789ABCDEF0123456789";
         std::ofstream(p) << "x";
         age(p, 2 * kDay);
       },
       core::os_error(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    c.arrange(*this);
    auto r = gc::run(content(), db(), options(14, 7, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(GcCutoff, NowMinusGraceToTheNanosecond) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using Tp = std::chrono::system_clock::time_point;
  struct Case {
    Tp now;
    nanoseconds grace;
    server::disk::FileTime want;
  };
  const std::vector<Case> cases = {
      {Tp(seconds(100000) + nanoseconds(5)), seconds(86400), {13600, 5}},
      {Tp(seconds(86400)), seconds(86400) + nanoseconds(1), {-1, 999999999}},
      {Tp(seconds(86401) + nanoseconds(999999999)), seconds(86400) + nanoseconds(999999999), {1, 0}},
  };
  for (const auto& c : cases) {
    server::disk::FileTime got = gc::cutoff(c.now, c.grace);
    EXPECT_EQ(got.secs, c.want.secs);
    EXPECT_EQ(got.nanos, c.want.nanos);
  }
}

TEST(GcText, ReportLines) {
  const GcReport r{1, 2, 1536, 3, 1048576};
  EXPECT_EQ(gc::command_report(r, true), "would remove 1 builds, 2 chunks (1.5 KiB); keeping 3 chunks (1.0 MiB)");
  EXPECT_EQ(gc::command_report(r, false), "removed 1 builds, 2 chunks (1.5 KiB); keeping 3 chunks (1.0 MiB)");
  EXPECT_EQ(gc::daily_summary(r), "gc: removed 1 builds, 2 chunks (1.5 KiB freed); 3 chunks kept");
}

// The server's wrapper: runs on the pool, records last_gc and the event for real sweeps only.
TEST_P(GcTest, ServerSweepRecordsRealRunsOnly) {
  chunk("c");
  build("dead", {"c"});
  auto conn = db::Pool::open(location(), 1);
  ASSERT_TRUE(conn.has_value());
  server::BlockingPool pool;
  server::App app(std::make_unique<server::LocalContentStore>(store()), std::nullopt, std::nullopt, options(14, 7, false), std::move(*conn), true, pool);

  auto sweep = [&](bool dry) {
    boost::asio::io_context ioc;
    std::optional<core::Result<GcReport>> out;
    boost::asio::co_spawn(ioc, gc::sweep(app, dry), [&](std::exception_ptr e, core::Result<GcReport> r) {
      if (!e) out = std::move(r);
    });
    ioc.run();
    return out;
  };
  auto last = [&] { return app.last_gc.with([](auto& v) { return v; }); };
  auto gc_events = [&] { return rows("SELECT who || ' ' || action || ' ' || coalesce(game, '-') || ' ' || detail FROM events"); };

  auto dry = sweep(true);
  ASSERT_TRUE(dry && dry->has_value());
  expect_report(**dry, expected_report(1, {"c"}), "dry");
  EXPECT_FALSE(last().has_value());
  EXPECT_TRUE(gc_events().empty());

  const std::int64_t before = now_secs();
  auto real = sweep(false);
  ASSERT_TRUE(real && real->has_value());
  expect_report(**real, expected_report(1, {"c"}), "real");
  auto recorded = last();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_GE(recorded->at, before);
  EXPECT_LE(recorded->at, now_secs());
  expect_report(recorded->report, **real, "last_gc");
  const std::string size = core::fmt_bytes(chunks_.at("c").second);
  EXPECT_EQ(gc_events(), std::vector<std::string>{"server gc - removed 1 builds, 1 chunks (" + size + ")"});

  // A failed sweep leaves both alone. (A table of the wrong shape, not a missing one: the
  // sweep's own connection for its lock would create a missing table again.)
  sql("DROP TABLE stream_history");
  sql("CREATE TABLE stream_history (stream_history_broken INTEGER)");
  auto failed = sweep(false);
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_THAT(failed->error().message, HasSubstr("build_id"));  // the column the sweep asked for
  EXPECT_EQ(last()->at, recorded->at);
  EXPECT_EQ(gc_events().size(), 1u);
}

// A push that reuses a stored chunk refreshes an old one, so the grace margin covers it.
TEST_F(GcFiles, ReusedChunksAreRefreshed) {
  struct Case {
    std::string label;
    std::int64_t ago;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"two days old", 2 * kDay, true},
      {"just over an hour old", 3600 + 60, true},
      {"just under an hour old", 3600 - 60, false},
  };
  for (bool via_put : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (via_put ? " (put_chunk)" : " (have)"));
      const std::string name = c.label + (via_put ? "p" : "h");
      ChunkHash h = chunk(name, c.ago);
      const fs::path path = store().chunk_path(h);
      const std::int64_t set = mtime_of(path);
      const std::int64_t before = now_secs();
      if (via_put) {
        auto stored = store().put_chunk(h, "ignored: the object exists");
        ASSERT_TRUE(stored.has_value());
        EXPECT_FALSE(*stored);
      } else {
        EXPECT_TRUE(store().touch_chunk_if_older(h, server::disk::kReuseRefreshAge));
      }
      if (c.refreshed)
        EXPECT_GE(mtime_of(path), before);
      else
        EXPECT_EQ(mtime_of(path), set);
    }
  }
  EXPECT_FALSE(store().touch_chunk_if_older(ChunkHash::of("never stored"), server::disk::kReuseRefreshAge));

  // Refreshed chunks survive a sweep although nothing references them; the young one (not
  // refreshed, but also inside the margin) too.
  chunk("untouched");
  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(chunk_files().size(), chunks_.size() - 1);
  EXPECT_FALSE(chunk_files().contains("untouched"));
}

// A push that uploads a manifest the store already holds (its earlier build deleted, the file
// not yet swept) registers its build only after the upload: a sweep in between must keep it.
TEST_F(GcFiles, ReuploadedManifestsAreRefreshed) {
  chunk("a");
  const ChunkHash again = manifest("uploaded again", {"a"});
  const ChunkHash recent = manifest("uploaded again within the hour", {"a"}, 3600 - 60);
  manifest("not uploaded again", {"a"});
  const std::int64_t recent_mtime = mtime_of(store().manifest_path(recent));
  const std::int64_t before = now_secs();
  for (const ChunkHash& id : {again, recent}) {
    auto bytes = core::to_bytes(store().read_manifest(id).value());
    ASSERT_TRUE(store().put_manifest_bytes(id, bytes).has_value());
  }
  EXPECT_GE(mtime_of(store().manifest_path(again)), before);
  EXPECT_EQ(mtime_of(store().manifest_path(recent)), recent_mtime);

  auto r = gc::run(content(), db(), options(14, 7, false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(manifest_files(), (std::set<std::string>{"uploaded again", "uploaded again within the hour"}));
}

INSTANTIATE_TEST_SUITE_P(, GcTest, zelvo::test::all_engines(), zelvo::test::engine_name);
INSTANTIATE_TEST_SUITE_P(, GcSweep, zelvo::test::all_engines(), zelvo::test::engine_name);

}  // namespace
