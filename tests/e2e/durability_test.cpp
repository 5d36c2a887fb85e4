// A registered build must survive a power cut: with durability "commit" the store's file
// system is synced after the manifest is written and before the build is registered. A
// wrapper preloaded into the server makes every syncfs fail, which shows the order: the upload
// fails and nothing is registered. With "none" the same wrapper changes nothing.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Durability, TheStoreIsSyncedBeforeABuildIsRegistered) {
  const std::string chunk = "chunk of a build that must survive";
  core::Manifest m;
  m.files.push_back({"game.pak", {{core::ChunkHash::of(chunk), static_cast<std::uint32_t>(chunk.size())}}});
  const std::string manifest = core::to_bytes(m);
  const std::string id = core::ChunkHash::of(manifest).to_hex();

  struct Case {
    std::string durability;
    unsigned status;
    std::string body;
    std::string registered;
  };
  const std::vector<Case> cases = {
      {"commit", 500, "syncing the store: " + core::system_error_text(EIO), "0"},
      {"none", 200, "", "1"},
  };
  for (const auto& c : cases) {
    e2e::TempDir dir;
    const fs::path root = dir.path() / "store";
    const std::string token = e2e::create_token(root, "ana");
    const fs::path config = dir.path() / "server.toml";
    e2e::write_file(config, "durability = \"" + c.durability + "\"\n");
    // The wrapper comes before the sanitizer's runtime in the library list; tell it that is meant.
    const char* asan = std::getenv("ASAN_OPTIONS");
    e2e::ServerProcess server(root, {"--no-gc"},
                              {{"ZELVO_SERVER_CONFIG", config.string()},
                               {"LD_PRELOAD", ZELVO_FAILING_SYNCFS},
                               {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    ASSERT_EQ(server.authed(token, "PUT", "/chunks/" + core::ChunkHash::of(chunk).to_hex(), chunk).status, 200u);
    auto r = server.authed(token, "PUT", "/manifests/" + id + "?game=g&platform=win64", manifest);
    EXPECT_EQ(r.status, c.status) << c.durability;
    EXPECT_EQ(r.body, c.body) << c.durability;
    EXPECT_EQ(e2e::sql_lines(root, "SELECT count(*) FROM builds"), std::vector<std::string>{c.registered})
        << c.durability;
  }
}

}  // namespace
