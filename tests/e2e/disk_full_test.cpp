// A store on a full file system: uploads fail with the system's own text and leave nothing
// behind, reads go on, and the same upload succeeds once space is back.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "harness.hpp"
#include "meta_db.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;

// A 16 MiB tmpfs on a directory; unmounted when the object dies.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16m") == 0)
      mounted_ = true;
    else
      error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    // A lazy detach as a fallback, so a straggler never leaves the mount behind.
    if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Writes to path until the file system refuses; returns the errno that stopped it.
int fill(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::string block(1 << 16, 'f');
  int err = 0;
  // 16 MiB fit in 256 blocks: the bound only guards against a file system that never fills.
  for (int i = 0; i < 1024 && err == 0; ++i)
    if (::write(fd, block.data(), block.size()) < 0) err = errno;
  ::close(fd);
  return err;
}

std::string pseudo_random(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

TEST(DiskFull, UploadsFailCleanlyAndReadsGoOn) {
  e2e::TempDir dir;
  SmallTmpfs fs16(dir.path() / "mnt");
  if (!fs16.mounted())
    GTEST_SKIP() << "disk-full test skipped: cannot mount a 16 MiB tmpfs (needs root): " << fs16.error();
  const fs::path root = dir.path() / "mnt" / "store";
  const std::string token = e2e::create_token(root, "ana");
  // Declared after the mount so that it is killed before the unmount.
  std::optional<e2e::ServerProcess> server;
  server.emplace(root, std::vector<std::string>{"--no-gc"});

  const std::string before = "stored before the disk filled";
  const auto before_hash = core::ChunkHash::of(before).to_hex();
  ASSERT_EQ(server->authed(token, "PUT", "/chunks/" + before_hash, before).status, 200u);

  const std::string chunk = pseudo_random(1 << 20, 7);
  const auto hash = core::ChunkHash::of(chunk);
  // The manifest names only the chunk stored before, so its own write is what meets the full disk.
  const auto before_id = core::ChunkHash::of(before);
  core::Manifest m;
  m.files.push_back({"big.pak", {{before_id, static_cast<std::uint32_t>(before.size())}}});
  // Enough files that the manifest needs more than the last partial page.
  for (int i = 0; i < 200; ++i) m.files.push_back({"f" + std::to_string(i), {{before_id, 1}}});
  const std::string manifest = core::to_bytes(m);
  const auto id = core::ChunkHash::of(manifest);
  const std::string manifest_target = "/manifests/" + id.to_hex() + "?game=g&platform=p";

  ASSERT_EQ(fill(dir.path() / "mnt" / "filler"), ENOSPC);

  auto put = server->authed(token, "PUT", "/chunks/" + hash.to_hex(), chunk);
  EXPECT_EQ(put.status, 500u);
  EXPECT_EQ(put.body, core::system_error_text(ENOSPC));
  auto put_m = server->authed(token, "PUT", manifest_target, manifest);
  EXPECT_EQ(put_m.status, 500u);
  EXPECT_EQ(put_m.body, core::system_error_text(ENOSPC));
  // No partial object under the final names, no temporary file left.
  EXPECT_FALSE(fs::exists(root / "objects" / hash.to_hex().substr(0, 2) / hash.to_hex().substr(2)));
  EXPECT_FALSE(fs::exists(root / "manifests" / id.to_hex()));
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds"), (std::vector<std::vector<std::string>>{{"0"}}));

  // Reads and token checks go on while the disk is full.
  for (int i = 0; i < 3; ++i) {
    auto got = server->authed(token, "GET", "/chunks/" + before_hash);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, before);
    EXPECT_EQ(server->authed(token, "GET", "/whoami").status, 200u);
    EXPECT_EQ(server->authed(token, "POST", "/have", std::string(16, '\x01')).body.size(), 16u);
  }

  // Space back: the very same uploads go through.
  fs::remove(dir.path() / "mnt" / "filler");
  EXPECT_EQ(server->authed(token, "PUT", "/chunks/" + hash.to_hex(), chunk).status, 200u);
  auto back = server->authed(token, "GET", "/chunks/" + hash.to_hex());
  EXPECT_EQ(back.status, 200u);
  EXPECT_TRUE(back.body == chunk);
  auto put_again = server->authed(token, "PUT", manifest_target, manifest);
  EXPECT_EQ(put_again.status, 200u) << put_again.body;
  EXPECT_EQ(e2e::sql_rows(root, "SELECT count(*) FROM builds"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(::waitpid(server->pid(), nullptr, WNOHANG), 0);
  server.reset();
}

}  // namespace
