// The `scrub` command end to end: a store pushed through the server, then damaged on disk the
// ways disks and power cuts damage it; what scrub reports, what --repair removes and flags,
// and a later push healing the store.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"
#include "server/content/local_files.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

std::string raw16(const core::ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.bytes.data()), 16); }

// Two builds of game g pushed through the server: "old" (1.0, on stream nightly) with chunks
// bad, short, gone, hollow and good, and "new" (2.0) with good and its own.
class Scrub : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "store";
    token = e2e::create_token(root, "ana");
    store.emplace(*server::disk::LocalStore::open(root));
    // Pushed with a server of its own, ended before any scrub: its store count has nothing
    // pending that could land after a scrub corrects the count.
    e2e::ServerProcess server(root, {"--no-gc"});
    const std::map<std::string, std::size_t> sizes = {{"bad", 1000}, {"short", 2000}, {"gone", 300},
                                                      {"hollow", 700}, {"good", 400}, {"own", 250}};
    for (const auto& [name, size] : sizes) {
      std::string bytes = name + std::string(size - name.size(), '.');
      chunks[name] = core::ChunkHash::of(bytes);
      content[name] = bytes;
      ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + chunks[name].to_hex(), bytes).status, 200u);
    }
    old_build = push(server, "1.0", {"bad", "short", "gone", "hollow", "good"});
    new_build = push(server, "2.0", {"good", "own"});
    auto moved = server.authed(token, "PUT", "/streams/nightly",
                               R"({"game":"g","platform":"win","build_id":")" + old_build.to_hex() + "\"}",
                               {{"Content-Type", "application/json"}});
    ASSERT_EQ(moved.status, 200u) << moved.body;
    // Older by a day, so the newest-first order of the affected builds is fixed.
    e2e::sql_exec(root, "UPDATE builds SET created_at = created_at - 86400 WHERE id = x'" + old_build.to_hex() + "'");
  }

  core::ChunkHash push(const e2e::ServerProcess& server, const std::string& version,
                       const std::vector<std::string>& names) {
    core::FileEntry f{"game-" + version + ".pak", {}};
    for (const auto& n : names) f.chunks.push_back({chunks.at(n), static_cast<std::uint32_t>(content.at(n).size())});
    const std::string bytes = core::to_bytes(core::Manifest{{f}});
    const auto id = core::ChunkHash::of(bytes);
    manifests[id] = bytes;
    auto put = server.authed(token, "PUT", "/manifests/" + id.to_hex() + "?game=g&platform=win&version=" + version,
                             bytes);
    EXPECT_EQ(put.status, 200u) << put.body;
    return id;
  }

  // Flips a byte of bad and of new's manifest (sizes unchanged), cuts short to 500 bytes,
  // empties hollow and deletes gone.
  void damage() {
    for (const fs::path& p : {store->chunk_path(chunks["bad"]), store->manifest_path(new_build)}) {
      std::string bytes = e2e::read_file(p);
      bytes[bytes.size() / 2] ^= 0x20;
      e2e::write_file(p, bytes);
    }
    fs::resize_file(store->chunk_path(chunks["short"]), 500);
    fs::resize_file(store->chunk_path(chunks["hollow"]), 0);
    fs::remove(store->chunk_path(chunks["gone"]));
  }

  e2e::RunResult scrub(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"--root", root.string(), "scrub"};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run_command(argv);
  }

  // Every file under objects/ and manifests/ with its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const char* sub : {"objects", "manifests"})
      for (const auto& e : fs::recursive_directory_iterator(root / sub))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = e2e::read_file(e.path());
    return out;
  }
  Rows rows(const std::string& query) { return e2e::sql_rows(root, query); }
  Rows metadata() {
    Rows all = rows("SELECT version, broken, pinned, coalesce(note, '') FROM builds ORDER BY version");
    for (const char* q : {"SELECT count(*) FROM events", "SELECT count(*) FROM stream_history",
                          "SELECT chunks, bytes FROM store_count"})
      for (auto& r : rows(q)) all.push_back(r);
    return all;
  }

  // Lines sorted by the hash that follows their first two words, as the report orders them.
  static std::vector<std::string> by_hash(std::vector<std::pair<core::ChunkHash, std::string>> lines) {
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(std::move(l.second));
    return out;
  }
  std::string affected() {
    return "affected build " + new_build.to_hex() + ": g/win 2.0\n" + "affected build " + old_build.to_hex() +
           ": g/win 1.0\n" + "affected stream g/nightly/win\n";
  }
  std::string bytes_of(std::initializer_list<std::uint64_t> sizes) {
    std::uint64_t n = 0;
    for (auto s : sizes) n += s;
    return core::fmt_bytes(n);
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  e2e::TempDir dir;
  fs::path root;
  std::string token;
  std::optional<server::disk::LocalStore> store;
  std::map<std::string, core::ChunkHash> chunks;
  std::map<std::string, std::string> content;
  std::map<core::ChunkHash, std::string> manifests;
  core::ChunkHash old_build, new_build;
};

TEST_F(Scrub, ASoundStoreReadsWholeAndExitsZero) {
  auto r = scrub();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "scrubbed 6 chunks (" + bytes_of({1000, 2000, 300, 700, 400, 250}) +
                       ") and 2 manifests: 0 corrupt, 0 truncated, 0 missing; 0 builds and 0 streams affected\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Scrub, NamesEachDamageAndWhatItHurtsAndChangesNothing) {
  damage();
  const auto before_files = files();
  const auto before_meta = metadata();

  auto r = scrub();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string findings =
      joined(by_hash({{chunks["bad"], "corrupt chunk " + chunks["bad"].to_hex()},
                      {chunks["short"], "truncated chunk " + chunks["short"].to_hex() + " (500 B of " +
                                            core::fmt_bytes(2000) + ")"},
                      {chunks["hollow"], "truncated chunk " + chunks["hollow"].to_hex() + " (empty)"},
                      {chunks["gone"], "missing chunk " + chunks["gone"].to_hex()}})) +
      "corrupt manifest " + new_build.to_hex() + "\n";
  EXPECT_EQ(r.out, findings + affected() + "scrubbed 5 chunks (" + bytes_of({1000, 500, 0, 400, 250}) +
                       ") and 2 manifests: 2 corrupt, 2 truncated, 1 missing; 2 builds and 1 streams affected\n");

  EXPECT_EQ(files(), before_files);
  EXPECT_EQ(metadata(), before_meta);
}

TEST_F(Scrub, RepairRemovesFlagsAndAPushHeals) {
  damage();
  auto r = scrub({"--repair"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string removed =
      joined(by_hash({{chunks["bad"], "removed chunk " + chunks["bad"].to_hex()},
                      {chunks["short"], "removed chunk " + chunks["short"].to_hex()},
                      {chunks["hollow"], "removed chunk " + chunks["hollow"].to_hex()}})) +
      "removed manifest " + new_build.to_hex() + "\n" + "flagged build " + new_build.to_hex() + " broken\n" +
      "flagged build " + old_build.to_hex() + " broken\n";
  EXPECT_NE(r.out.find(affected() + removed + "scrubbed 5 chunks"), std::string::npos) << r.out;

  for (const char* gone : {"bad", "short", "hollow", "gone"}) EXPECT_FALSE(store->has_chunk(chunks[gone])) << gone;
  EXPECT_FALSE(fs::exists(store->manifest_path(new_build)));
  EXPECT_TRUE(fs::exists(store->manifest_path(old_build)));
  const std::uint64_t manifest_size = manifests[new_build].size();
  EXPECT_EQ(rows("SELECT who, action, coalesce(game, 'NULL'), detail FROM events WHERE action = 'scrub'"),
            (Rows{{"server", "scrub", "NULL",
                   "removed 4 objects (" + bytes_of({1000, 500, 0, manifest_size}) + "), flagged 2 builds broken"}}));
  // The count is what is left: good and own.
  EXPECT_EQ(rows("SELECT chunks, bytes FROM store_count"), (Rows{{"2", "650"}}));

  e2e::ServerProcess server(root, {"--no-gc"});
  const std::vector<std::string> asked = {"bad", "short", "gone", "hollow", "good", "own"};
  std::string have;
  for (const auto& n : asked) have += raw16(chunks[n]);
  auto lacking = server.authed(token, "POST", "/have", have);
  ASSERT_EQ(lacking.status, 200u);
  EXPECT_EQ(lacking.body, raw16(chunks["bad"]) + raw16(chunks["short"]) + raw16(chunks["gone"]) + raw16(chunks["hollow"]));
  auto listed = server.authed(token, "GET", "/builds?game=g");
  ASSERT_EQ(listed.status, 200u);
  std::set<std::string> broken;
  const boost::json::value builds = boost::json::parse(listed.body);
  for (const auto& b : builds.as_array())
    if (b.at("broken").as_bool()) broken.insert(std::string(b.at("id").as_string()));
  EXPECT_EQ(broken, (std::set<std::string>{old_build.to_hex(), new_build.to_hex()}));

  // What was removed now reads as missing, and nothing else.
  auto again = scrub();
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, joined(by_hash({{chunks["bad"], "missing chunk " + chunks["bad"].to_hex()},
                                       {chunks["short"], "missing chunk " + chunks["short"].to_hex()},
                                       {chunks["hollow"], "missing chunk " + chunks["hollow"].to_hex()},
                                       {chunks["gone"], "missing chunk " + chunks["gone"].to_hex()}})) +
                           "missing manifest " + new_build.to_hex() + "\n" + affected() + "scrubbed 2 chunks (" +
                           bytes_of({400, 250}) +
                           ") and 1 manifests: 0 corrupt, 0 truncated, 5 missing; 2 builds and 1 streams affected\n");

  // The next push of the same content heals the store.
  for (const char* n : {"bad", "short", "gone", "hollow"})
    ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + chunks[n].to_hex(), content[n]).status, 200u) << n;
  auto repushed = server.authed(token, "PUT", "/manifests/" + new_build.to_hex() + "?game=g&platform=win&version=2.0",
                                manifests[new_build]);
  ASSERT_EQ(repushed.status, 200u) << repushed.body;
  auto healed = scrub();
  EXPECT_EQ(healed.exit_code, 0) << healed.out;
  EXPECT_EQ(healed.out, "scrubbed 6 chunks (" + bytes_of({1000, 2000, 300, 700, 400, 250}) +
                            ") and 2 manifests: 0 corrupt, 0 truncated, 0 missing; 0 builds and 0 streams affected\n");
}

TEST_F(Scrub, RateAndUsage) {
  // Every form the parser refuses is in the unit test; these show it is a usage error.
  for (const char* bad : {"-1", "1e3"}) {
    auto r = scrub({"--rate", bad});
    EXPECT_EQ(r.exit_code, 2) << "--rate " << bad;
    EXPECT_EQ(r.out, "") << "--rate " << bad;
  }
  // More than a full bucket at a low rate: the readers wait their turn and still finish.
  const std::string big(600'000, 'x');
  ASSERT_TRUE(store->put_chunk(core::ChunkHash::of(big), big).has_value());
  for (const char* ok : {"0", "1"}) {
    auto r = scrub({"--rate", ok});
    EXPECT_EQ(r.exit_code, 0) << "--rate " << ok << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(" (")), "scrubbed 7 chunks") << "--rate " << ok;
  }

  // A store that cannot be read is a failure to run, not a finding.
  fs::remove_all(root / "objects");
  auto r = scrub();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: store " + core::quote(root.string()) + ": no objects directory\n");
}

}  // namespace
