/*
 * Stores sets of known files, each a path with its file identity and chunk list, as sealed binary
 * records opened by a magic naming their kind and a version. A push cache goes in the user's cache
 * folder under a name hashed from the tree's root, and saving one prunes the least recently
 * written caches. Pull state goes in a state folder under the pulled root, written to a temporary,
 * synced and renamed into place. Decoding checks every count against the bytes left before
 * allocating, and any inconsistency rejects the whole set.
 */
#include "client/known_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "client/os/console.hpp"
#include "core/cutter.hpp"

namespace client {
namespace {

constexpr std::uint32_t kVersion = 1;
// Bytes a file takes at least: path length, identity, chunk count.
constexpr std::size_t kFileMin = 4 + 8 * 5 + 4;
// Each chunk is encoded as its hash's raw bytes then a 4-byte length, counted here as 16 + 4.
constexpr std::size_t kChunkBytes = 16 + 4;
// Source trees whose caches are kept; the least recently pushed beyond that are dropped.
constexpr std::size_t kKeptTrees = 32;

std::string magic(std::string_view kind) { return "zelvo " + std::string(kind) + "\n"; }

std::optional<std::string> read_capped(os::File& f) {
  auto size = f.size();
  // A failed size or a file past kMaxKnownBytes gives nullopt, which callers treat as no record.
  if (!size || *size > kMaxKnownBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  if (!f.read_exact_at(bytes.data(), bytes.size(), 0)) return std::nullopt;
  return bytes;
}

// The file name of root's cache: a hash of its path, which the cache also holds in full.
std::string cache_name(const std::string& root) { return "push-" + core::ChunkHash::of(root).to_hex() + ".cache"; }

}  // namespace

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string absolute_root(const std::string& dir) {
  // UTF-8 in and out on every system (a plain string would be the code page on Windows).
  std::error_code ec;
  // Copying the bytes into a u8string makes filesystem read them as UTF-8.
  const std::u8string in(dir.begin(), dir.end());
  auto abs = std::filesystem::absolute(std::filesystem::path(in), ec);
  if (ec) return dir;
  // lexically_normal drops "." and ".." by text alone, without touching the disk, e.g.
  // "/a/./b/../c" becomes "/a/c".
  const std::u8string out = abs.lexically_normal().u8string();
  return std::string(out.begin(), out.end());
}

std::string encode_known(const Key& key, std::string_view kind, const KnownSet& set) {
  Writer w;
  const std::string m = magic(kind);
  w.raw(m.data(), m.size());
  w.u32(kVersion);
  w.text(set.subject);
  w.i64(set.seen_at);
  w.u64(set.files.size());
  for (const auto& [path, f] : set.files) {
    w.text(path);
    w.u64(f.id.device);
    w.u64(f.id.inode);
    w.u64(f.id.size);
    w.i64(f.id.mtime_ns);
    w.i64(f.id.ctime_ns);
    // The count is written as 4 bytes, matching the u32 that decode_known reads.
    w.u32(static_cast<std::uint32_t>(f.chunks.size()));
    for (const auto& c : f.chunks) {
      w.raw(c.hash.bytes.data(), c.hash.bytes.size());
      w.u32(c.len);
    }
  }
  return seal(key, w.take());
}

std::optional<KnownSet> decode_known(const Key& key, std::string_view kind, std::string_view bytes) {
  auto body = unseal(key, bytes);
  if (!body) return std::nullopt;
  Reader r(*body);
  // The magic includes kind, so a push cache never decodes as pull state.
  if (r.raw(magic(kind).size()) != magic(kind) || r.u32() != kVersion) return std::nullopt;
  KnownSet set;
  set.subject = std::string(r.text());
  set.seen_at = r.i64();
  const std::uint64_t count = r.u64();
  // Each file needs at least kFileMin (48) bytes, so with 100 bytes left at most 2 files can fit;
  // a larger count is rejected before reserve can allocate for it.
  if (r.failed() || count > r.left() / kFileMin) return std::nullopt;
  set.files.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string path(r.text());
    KnownFile f;
    f.id.device = r.u64();
    f.id.inode = r.u64();
    f.id.size = r.u64();
    f.id.mtime_ns = r.i64();
    f.id.ctime_ns = r.i64();
    const std::uint32_t chunks = r.u32();
    // The same bound for chunks, at kChunkBytes (20) each.
    if (r.failed() || chunks > r.left() / kChunkBytes) return std::nullopt;
    f.chunks.resize(chunks);
    std::uint64_t sum = 0;
    for (auto& c : f.chunks) {
      auto h = r.raw(c.hash.bytes.size());
      std::copy(h.begin(), h.end(), reinterpret_cast<char*>(c.hash.bytes.data()));
      c.len = r.u32();
      // A chunk of length zero or past kMaxChunk rejects the whole set.
      if (c.len == 0 || c.len > core::kMaxChunk) return std::nullopt;
      sum += c.len;
    }
    // The chunk lengths must add up to the recorded file size, e.g. 3 chunks of 100 for a size of
    // 300.
    if (r.failed() || sum != f.id.size || path.empty()) return std::nullopt;
    // A repeated path rejects the set.
    if (!set.files.emplace(std::move(path), std::move(f)).second) return std::nullopt;
  }
  // Trailing bytes after the last file also reject it.
  if (r.failed() || r.left() != 0) return std::nullopt;
  return set;
}

std::optional<KnownSet> load_push_cache(const Key& key, const std::string& root) {
  auto dir = os::cache_path();
  if (!dir) return std::nullopt;
  auto folder = os::Folder::open(*dir);
  if (!folder) return std::nullopt;
  auto f = folder->open_file(cache_name(root), false);
  if (!f) return std::nullopt;
  auto bytes = read_capped(*f);
  if (!bytes) return std::nullopt;
  auto set = decode_known(key, "push cache", *bytes);
  // Another tree's cache under this name (the hash is only a name) is no cache of this one.
  if (!set || set->subject != root) return std::nullopt;
  return set;
}

core::Result<void> save_push_cache(const Key& key, const std::string& root, const KnownSet& set) {
  auto dir = os::cache_path();
  if (!dir) return std::unexpected(dir.error());
  const std::string name = cache_name(root);
  // The cache is written before pruning, and pruning failures below never fail the save.
  if (auto ok = os::write_private_file(os::join(*dir, name), encode_known(key, "push cache", set)); !ok) return ok;

  // Bounded: the caches of the trees pushed least recently go.
  auto folder = os::Folder::open(*dir);
  if (!folder) return {};
  auto entries = folder->list();
  if (!entries) return {};
  std::vector<std::pair<std::int64_t, std::string>> caches;
  for (const auto& e : *entries) {
    // Only regular files named push-*.cache count; the current tree's own cache is left out, never
    // removed, and counted as the +1.
    if (e.status.kind != os::Kind::file || !e.name.starts_with("push-") || !e.name.ends_with(".cache")) continue;
    if (e.name == name) continue;
    auto f = folder->open_file(e.name, false);
    if (!f) continue;
    auto id = f->identity();
    // The last write time stands for when the tree was last pushed, and sorting ascending puts the
    // oldest first.
    if (id) caches.emplace_back(id->mtime_ns, e.name);
  }
  if (caches.size() + 1 <= kKeptTrees) return {};
  std::sort(caches.begin(), caches.end());
  // With 40 other caches, 41 in all, the 9 oldest go (i from 0 while i + 32 < 41).
  for (std::size_t i = 0; i + kKeptTrees < caches.size() + 1; ++i) (void)folder->remove_file(caches[i].second);
  return {};
}

std::optional<KnownSet> load_pull_state(const Key& key, const os::Folder& root, bool& damaged) {
  // A missing state folder means no state, not damage.
  damaged = false;
  auto folder = root.child(kStateFolder, false);
  if (!folder) return std::nullopt;
  auto f = folder->open_file(kStateFile, false);
  if (!f) {
    // Only a missing file counts as no state; any other open error marks it damaged.
    damaged = f.error().code != ENOENT;
    return std::nullopt;
  }
  auto bytes = read_capped(*f);
  std::optional<KnownSet> set;
  if (bytes) set = decode_known(key, "pull state", *bytes);
  // A subject that does not parse as a ChunkHash makes the record count as damaged.
  if (set && !core::ChunkHash::parse(set->subject)) set.reset();
  damaged = !set;
  return set;
}

core::Result<void> save_pull_state(const Key& key, const os::Folder& root, const KnownSet& set) {
  auto folder = root.child(kStateFolder, true);
  if (!folder) return std::unexpected(folder.error());
  const std::string tmp = std::string(kStateFile) + ".new";
  (void)folder->remove_file(tmp);
  auto f = folder->create_file(tmp);
  if (!f) return std::unexpected(f.error());
  const std::string bytes = encode_known(key, "pull state", set);
  auto ok = f->write_all_at(bytes.data(), bytes.size(), 0);
  // The old state is replaced only after both the write and the sync succeed.
  if (ok) ok = f->sync();
  f->close();
  if (ok) ok = folder->replace(tmp, kStateFile);
  // On any failure the temporary goes and the previous state file stays as it was.
  if (!ok) (void)folder->remove_file(tmp);
  return ok;
}

void remove_pull_state(const os::Folder& root) {
  // Removal errors are ignored, and the state folder itself is kept.
  if (auto folder = root.child(kStateFolder, false)) (void)folder->remove_file(kStateFile);
}

}  // namespace client
