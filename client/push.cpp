#include "client/push.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "client/chunking.hpp"
#include "client/known_files.hpp"
#include "client/names.hpp"
#include "client/records.hpp"
#include "client/tree.hpp"
#include "client/windows_names.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"

namespace client {
namespace {

// A distinct chunk of the build and one place it can be read from.
struct Source {
  core::ChunkRef ref;
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

// Hashes per /have request: 1 MiB of body.
constexpr std::size_t kHaveBatch = 65536;

core::Error fail(std::string message) { return core::other_error(std::move(message)); }

core::Result<void> check_names(const PushOptions& o) {
  const auto& m = o.meta;
  std::optional<std::string> bad = check_name(m.game, "game");
  if (!bad) bad = check_name(m.platform, "platform");
  if (!bad && m.version) bad = check_name(*m.version, "version");
  if (!bad && m.rev) bad = check_name(*m.rev, "rev");
  if (!bad && m.config) bad = check_name(*m.config, "config");
  if (!bad && o.stream) bad = check_name(*o.stream, "stream name");
  if (bad) return std::unexpected(fail(*bad));
  return {};
}

// Reads len bytes at offset, all of them.
core::Result<std::string> read_at(os::File& file, std::uint64_t offset, std::size_t len, const std::string& name) {
  std::string data(len, '\0');
  if (auto ok = file.read_exact_at(data.data(), len, offset); !ok) {
    if (ok.error().code == EIO && ok.error().message == "it got shorter")
      return std::unexpected(fail(name + " changed while it was pushed (it got shorter)"));
    return std::unexpected(core::Error{ok.error().code, "reading " + name + ": " + ok.error().message});
  }
  return data;
}

// The most paths Windows cannot hold that a push lists one by one.
constexpr std::size_t kWindowsWarnings = 20;

// Warns about paths Windows cannot hold, or refuses them with --portable-names: a build meant
// for Windows machines is better stopped here than on every machine that pulls it.
core::Result<void> check_windows_names(const LocalTree& tree, bool refuse, Progress& progress) {
  std::vector<std::string_view> paths;
  paths.reserve(tree.files.size() + tree.links.size() + tree.folders.size());
  for (const auto& f : tree.files) paths.push_back(f.path);
  for (const auto& l : tree.links) paths.push_back(l.path);
  for (const auto& d : tree.folders) paths.push_back(d);
  const auto found = windows_offences(paths);
  if (found.empty()) return {};
  if (refuse)
    return std::unexpected(fail("the directory has " + std::to_string(found.size()) + " " +
                                (found.size() == 1 ? "path" : "paths") +
                                " that Windows cannot hold (--portable-names refuses them): " + describe_first(found, 3)));
  for (std::size_t i = 0; i < found.size() && i < kWindowsWarnings; ++i) progress.warn(describe(found[i]));
  if (found.size() > kWindowsWarnings)
    progress.warn("... and " + std::to_string(found.size() - kWindowsWarnings) + " more that Windows cannot hold");
  return {};
}

std::string query(const core::BuildMeta& m) {
  std::string q = "game=" + url_encode(m.game) + "&platform=" + url_encode(m.platform);
  if (m.version) q += "&version=" + url_encode(*m.version);
  if (m.rev) q += "&rev=" + url_encode(*m.rev);
  if (m.config) q += "&config=" + url_encode(*m.config);
  return q;
}

}  // namespace

core::Result<PushReport> push(const Remote& remote, const PushOptions& o, Progress& progress) {
  if (auto ok = check_names(o); !ok) return std::unexpected(ok.error());

  // A wrong token is found before the tree is read, not after hashing it all.
  Http http(remote);
  // A server that cannot be reached is named by the first transfer, as it always was.
  if (auto who = http.send_retrying("GET", "/whoami"); who && !who->ok())
    return std::unexpected(fail("checking the login with the server: the server refused the token: " + describe(*who)));

  // Walk and hash everything first: a path the server would refuse stops the push before
  // a single byte is uploaded.
  std::vector<std::string> skipped;
  auto tree = scan_tree(o.dir, o.links, skipped);
  if (!tree) return std::unexpected(tree.error());
  for (const auto& s : skipped) progress.warn("skipping " + s);
  // A failed cook leaves an empty folder: a build of nothing must not move a stream.
  if (tree->files.empty() && !o.allow_empty)
    return std::unexpected(fail(o.dir + " holds no files: nothing to push (--allow-empty pushes it anyway)"));
  if (auto ok = check_windows_names(*tree, o.portable_names, progress); !ok) return std::unexpected(ok.error());
  const std::vector<LocalFile>* files = &tree->files;

  PushReport report;
  report.files = files->size();
  for (const auto& f : *files) report.bytes += f.size;
  progress.phase("hashing", report.bytes);

  // A file whose identity the tree's cache holds, and which had settled when it was seen,
  // still holds the chunks it held then: it is not read.
  std::optional<Key> key;
  std::optional<KnownSet> cache;
  const std::string root = absolute_root(o.dir);
  // Without the cache every file is read, and the cache is written afresh for the next push.
  key = user_key();
  if (key && o.use_cache) cache = load_push_cache(*key, root);
  KnownSet seen;
  seen.subject = root;
  seen.seen_at = wall_clock_ns();
  std::vector<std::optional<KnownFile>> fresh(files->size());
  std::atomic<std::uint64_t> unread{0}, files_read{0}, bytes_read{0};

  core::Manifest manifest;
  manifest.files.resize(files->size());
  for (const auto& l : tree->links) manifest.links.push_back(core::LinkEntry{l.path, l.target});
  manifest.folders = tree->folders;
  auto hashed = parallel_for(files->size(), o.hashers, [&](std::size_t i) -> core::Result<void> {
    const auto& f = (*files)[i];
    auto& entry = manifest.files[i];
    entry.path = f.path;
    entry.executable = f.executable;
    if (cache) {
      auto it = cache->files.find(f.path);
      if (it != cache->files.end() && settled(it->second.id, cache->seen_at) && it->second.id.size == f.size) {
        auto id = os::identity_following(f.where);
        if (id && *id && **id == it->second.id) {
          entry.chunks = it->second.chunks;
          fresh[i] = it->second;
          unread.fetch_add(1);
          progress.add_bytes(f.size);
          return {};
        }
      }
    }
    auto file = os::open_for_reading(f.where);
    if (!file) return std::unexpected(core::Error{file.error().code, "reading " + f.path + ": " + file.error().message});
    file->will_read_sequentially();
    auto before = file->identity();
    auto found = chunk_open_file(*file, f.path, [&](std::uint64_t n) {
      progress.add_bytes(n);
      bytes_read.fetch_add(n, std::memory_order_relaxed);
    });
    if (!found) return std::unexpected(found.error());
    files_read.fetch_add(1);
    for (const auto& c : *found) entry.chunks.push_back(c.ref);
    if (entry.size() != f.size) return std::unexpected(fail(f.path + " changed while it was read"));
    // Remembered only when it did not change while it was read.
    auto after = file->identity();
    if (before && after && *before == *after && before->size == f.size) fresh[i] = KnownFile{*before, entry.chunks};
    return {};
  });
  if (!hashed) return std::unexpected(hashed.error());
  report.skipped_unread = unread.load();

  const std::string bytes = core::to_bytes(manifest);
  // The server decodes what it receives with the same decoder: whatever it would refuse,
  // refuse here, before uploading.
  if (auto back = core::from_bytes(bytes); !back)
    return std::unexpected(fail("the server would refuse this build: " + back.error().message));
  report.id = core::ChunkHash::of(bytes);

  std::vector<Source> unique;
  {
    std::unordered_set<core::ChunkHash> seen;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      std::uint64_t offset = 0;
      for (const auto& c : manifest.files[i].chunks) {
        if (seen.insert(c.hash).second) unique.push_back(Source{c, i, offset});
        offset += c.len;
      }
    }
  }

  std::vector<Source> missing;
  for (std::size_t at = 0; at < unique.size(); at += kHaveBatch) {
    const std::size_t n = std::min(kHaveBatch, unique.size() - at);
    std::string body;
    body.reserve(16 * n);
    for (std::size_t k = 0; k < n; ++k)
      body.append(reinterpret_cast<const char*>(unique[at + k].ref.hash.bytes.data()), 16);
    auto r = http.send_retrying("POST", "/have", body, "application/octet-stream");
    if (!r) return std::unexpected(fail("asking the server which chunks it has: " + r.error().message));
    if (!r->ok()) return std::unexpected(fail("asking the server which chunks it has: " + describe(*r)));
    if (r->body.size() % 16 != 0) return std::unexpected(fail("asking the server which chunks it has: a reply that is not a list of hashes"));
    std::unordered_set<core::ChunkHash> lacking;
    for (std::size_t k = 0; k < r->body.size(); k += 16) {
      core::ChunkHash h;
      std::copy_n(r->body.data() + k, 16, reinterpret_cast<char*>(h.bytes.data()));
      lacking.insert(h);
    }
    for (std::size_t k = 0; k < n; ++k)
      if (lacking.contains(unique[at + k].ref.hash)) missing.push_back(unique[at + k]);
  }
  report.reused_chunks = unique.size() - missing.size();
  progress.add_reused(report.reused_chunks);

  std::uint64_t upload_bytes = 0;
  for (const auto& s : missing) upload_bytes += s.ref.len;
  progress.phase("uploading", upload_bytes);
  struct Open {
    std::size_t file = SIZE_MAX;
    os::File handle;
  };
  auto uploaded = for_each_with_connection(remote, o.jobs, missing.size(), [&](Http& conn, std::size_t i) -> core::Result<void> {
    // Chunks of one file come one after another: each worker keeps its last file open.
    thread_local Open cur;
    const Source& s = missing[i];
    const auto& f = (*files)[s.file];
    if (cur.file != s.file) {
      cur.handle.close();
      cur.file = SIZE_MAX;
      auto opened = os::open_for_reading(f.where);
      if (!opened) return std::unexpected(core::Error{opened.error().code, "reading " + f.path + ": " + opened.error().message});
      cur.handle = std::move(*opened);
      cur.file = s.file;
    }
    auto data = read_at(cur.handle, s.offset, s.ref.len, f.path);
    if (!data) return std::unexpected(data.error());
    bytes_read.fetch_add(s.ref.len, std::memory_order_relaxed);
    if (core::ChunkHash::of(*data) != s.ref.hash) return std::unexpected(fail(f.path + " changed while it was pushed"));
    const std::string what = "uploading chunk " + s.ref.hash.to_hex() + " of " + f.path + ": ";
    auto r = conn.send_retrying("PUT", "/chunks/" + s.ref.hash.to_hex(), *data, "application/octet-stream");
    if (!r) return std::unexpected(fail(what + r.error().message));
    if (!r->ok()) return std::unexpected(fail(what + describe(*r)));
    progress.add_bytes(s.ref.len);
    progress.add_new(1, s.ref.len);
    return {};
  });
  if (!uploaded) return std::unexpected(uploaded.error());
  report.new_chunks = progress.new_chunks();
  report.new_bytes = progress.new_bytes();

  const std::string id = report.id.to_hex();
  progress.step(o.stream ? "registering the build and moving stream " + *o.stream : "registering the build");
  auto r = http.send_retrying("PUT", "/manifests/" + id + "?" + query(o.meta), bytes, "application/octet-stream");
  if (!r) return std::unexpected(fail("uploading the manifest of build " + id + ": " + r.error().message));
  if (!r->ok()) return std::unexpected(fail("uploading the manifest of build " + id + ": " + describe(*r)));

  if (o.stream) {
    const std::string body = to_json(core::SetStream{o.meta.game, o.meta.platform, id});
    auto s = http.send_retrying("PUT", "/streams/" + url_encode(*o.stream), body, "application/json");
    if (!s) return std::unexpected(fail("moving stream " + *o.stream + ": " + s.error().message));
    if (!s->ok()) return std::unexpected(fail("moving stream " + *o.stream + ": " + describe(*s)));
  }

  report.files_read = files_read.load();
  report.bytes_read = bytes_read.load();
  if (key) {
    for (std::size_t i = 0; i < files->size(); ++i)
      if (fresh[i]) seen.files.emplace((*files)[i].path, std::move(*fresh[i]));
    if (auto ok = save_push_cache(*key, root, seen); !ok) report.cache_warning = "keeping the push cache: " + ok.error().message;
  } else {
    report.cache_warning = "no push cache: the cache folder cannot be used";
  }
  return report;
}

}  // namespace client
