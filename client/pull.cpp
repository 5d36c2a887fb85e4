#include "client/pull.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/chunking.hpp"
#include "client/known_files.hpp"
#include "client/links.hpp"
#include "client/os/console.hpp"
#include "client/names.hpp"
#include "client/os/files.hpp"
#include "client/records.hpp"
#include "client/windows_names.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"

namespace client {

namespace {

core::Error fail(std::string message) { return core::other_error(std::move(message)); }

// what + ": " + the system's text, keeping its code.
core::Error os_fail(const std::string& what, const core::Error& e) { return core::Error{e.code, what + ": " + e.message}; }

// The folder part of a build path ("a/b/" of "a/b/c.bin") and its last component.
struct Split {
  std::string dir;  // with its trailing "/", or ""
  std::string leaf;
};
Split split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}
std::string without_slash(const std::string& dir) { return dir.empty() ? dir : dir.substr(0, dir.size() - 1); }

// Opens the folder that holds path under root, creating missing folders when create is set,
// never through a link: a link planted in the directory cannot send a write outside it.
core::Result<os::Folder> open_parent(const os::Folder& root, const std::string& path, bool create) {
  const std::string dir = without_slash(split(path).dir);
  auto folder = root.descend(dir, create);
  if (folder) return folder;
  if (folder.error().code != ENOTDIR && folder.error().code != ELOOP)
    return std::unexpected(os_fail((create ? "creating folder " : "opening folder ") + dir, folder.error()));
  // Name the component in the way: walk again, one at a time.
  std::size_t end = 0;
  for (std::size_t s = 0; s != std::string::npos && s < dir.size(); s = end + 1) {
    end = dir.find('/', s);
    const std::string prefix = dir.substr(0, end);
    if (auto at = root.descend(prefix, false); !at && (at.error().code == ENOTDIR || at.error().code == ELOOP))
      return std::unexpected(fail(path + ": " + prefix + " is a file or a link, not a folder"));
  }
  return std::unexpected(fail(path + ": " + dir + " is a file or a link, not a folder"));
}

// Renames the finished temporary file over the build's file. On Windows a file another
// program holds open (the game under test, a virus scan) cannot be replaced: try again for a
// while, then leave the old file whole and the temporary file for the rerun.
core::Result<void> put_in_place(const os::Folder& parent, const std::string& part_leaf, const std::string& leaf,
                                const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kInUseWait;
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    auto ok = parent.replace(part_leaf, leaf);
    if (ok) return {};
    if (ok.error().code != EBUSY) return std::unexpected(os_fail("renaming the temporary file of " + path + " into place", ok.error()));
    const auto now = std::chrono::steady_clock::now();
    // EBUSY marks it: the finished temporary file stays for the rerun, whatever else is removed.
    if (now >= deadline)
      return std::unexpected(core::Error{EBUSY, path + " is in use by another program; close it and run pull again"});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// A chunk still to download, and where in its file it goes.
struct Place {
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

// What phase one learnt about a file that still needs chunks.
struct Pending {
  std::string leaf, part_leaf;       // the file's and its temporary file's names in its folder
  std::atomic<std::size_t> left{0};  // chunks still to write
};

core::Result<core::ChunkHash> resolve(Http& http, const PullOptions& o) {
  if (o.build) {
    auto id = core::ChunkHash::parse(*o.build);
    if (!id) return std::unexpected(fail("build id " + core::quote(*o.build) + ": " + id.error()));
    return *id;
  }
  const std::string what = "reading stream " + *o.stream + ": ";
  auto r = http.send_retrying("GET", "/streams/" + url_encode(*o.stream) + "?game=" + url_encode(o.game) +
                                         "&platform=" + url_encode(o.platform));
  if (!r) return std::unexpected(fail(what + r.error().message));
  if (!r->ok()) return std::unexpected(fail(what + describe(*r)));
  auto s = read_stream(r->body);
  if (!s) return std::unexpected(s.error());
  return s->build_id;
}

// Refuses a build this client cannot lay out safely: a path deeper than kMaxPathDepth, a path
// listed twice, a path that is both a file and a folder, or a path that is another file's
// temporary name.
core::Result<void> check_layout(const core::Manifest& m) {
  auto too_deep = [](const std::string& path) -> core::Result<void> {
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) < kMaxPathDepth) return {};
    const bool cut = path.size() > 60;
    return std::unexpected(fail("the build lists a path deeper than " + std::to_string(kMaxPathDepth) +
                                " components: " + core::quote(path.substr(0, 60)) + (cut ? "..." : "")));
  };
  // The directory's state lives there: no build may put anything in it.
  auto in_state = [](const std::string& path) { return path == kStateFolder || path.starts_with(std::string(kStateFolder) + "/"); };
  for (const auto& f : m.files)
    if (in_state(f.path)) return std::unexpected(fail("the build lists " + core::quote(f.path) + ", inside the folder this client keeps its state in"));
  for (const auto& l : m.links)
    if (in_state(l.path)) return std::unexpected(fail("the build lists " + core::quote(l.path) + ", inside the folder this client keeps its state in"));
  for (const auto& d : m.folders)
    if (in_state(d)) return std::unexpected(fail("the build lists " + core::quote(d) + ", inside the folder this client keeps its state in"));
  for (const auto& f : m.files)
    if (auto ok = too_deep(f.path); !ok) return ok;
  for (const auto& l : m.links)
    if (auto ok = too_deep(l.path); !ok) return ok;
  for (const auto& d : m.folders)
    if (auto ok = too_deep(d); !ok) return ok;
  // Views into the manifest: copies of every folder prefix would cost the square of a path.
  std::set<std::string_view> files, folders;
  std::set<std::string> parts;
  for (const auto& f : m.files) {
    if (!files.insert(f.path).second) return std::unexpected(fail("the build lists " + core::quote(f.path) + " twice"));
    const auto slash = f.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : f.path.substr(0, slash + 1);
    parts.insert(dir + part_name(f.path.substr(dir.size())));
    for (std::size_t s = f.path.find('/'); s != std::string::npos; s = f.path.find('/', s + 1))
      folders.insert(std::string_view(f.path).substr(0, s));
  }
  for (const auto& f : m.files) {
    if (folders.contains(f.path))
      return std::unexpected(fail("the build lists " + core::quote(f.path) + " both as a file and as a folder"));
    if (parts.contains(f.path))
      return std::unexpected(fail("the build lists " + core::quote(f.path) + ", a name this client uses for its temporary files"));
  }
  // A link is written under its own temporary name too.
  for (const auto& l : m.links) {
    const auto [dir, leaf] = split(l.path);
    parts.insert(dir + part_name(leaf));
  }
  for (const auto& l : m.links)
    if (parts.contains(l.path) || files.contains(l.path))
      return std::unexpected(fail("the build lists " + core::quote(l.path) + ", a name this client uses for its temporary files"));
  for (const auto& d : m.folders)
    if (parts.contains(d)) return std::unexpected(fail("the build lists " + core::quote(d) + ", a name this client uses for its temporary files"));
  return {};
}

// Refuses a build Windows cannot hold before anything is written: on Windows, names that
// differ only in letter case would be written over each other, and a device name would send
// a file's bytes to the device.
core::Result<void> check_windows_names(const core::Manifest& m) {
  std::vector<std::string_view> paths;
  paths.reserve(m.files.size() + m.links.size() + m.folders.size());
  for (const auto& f : m.files) paths.push_back(f.path);
  for (const auto& l : m.links) paths.push_back(l.path);
  for (const auto& d : m.folders) paths.push_back(d);
  const auto found = windows_offences(paths);
  if (found.empty()) return {};
  return std::unexpected(fail("the build lists " + std::to_string(found.size()) + " " +
                              (found.size() == 1 ? "path" : "paths") + " that Windows cannot hold: " +
                              describe_first(found, 3)));
}

// Removes what folder (rel names it) holds that keep does not: files and links, then folders
// left empty. Returns how many files and links went.
core::Result<std::uint64_t> prune(const os::Folder& folder, const std::string& rel, const std::set<std::string_view>& keep) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(os_fail("reading " + (rel.empty() ? std::string(".") : rel), entries.error()));
  std::uint64_t removed = 0;
  for (const auto& e : *entries) {
    // The directory's state is not the build's to remove.
    if (rel.empty() && e.name == kStateFolder) continue;
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    const bool kept = keep.contains(path);
    if (e.status.kind == os::Kind::folder) {
      {
        // Closed before its removal: Windows keeps a folder that is open.
        auto child = folder.child(e.name, false);
        if (!child) return std::unexpected(os_fail("reading " + path, child.error()));
        auto n = prune(*child, path, keep);
        if (!n) return std::unexpected(n.error());
        removed += *n;
      }
      if (kept) continue;
      // A folder something was put in meanwhile stays.
      if (auto ok = folder.remove_folder(e.name); !ok && ok.error().code != ENOTEMPTY)
        return std::unexpected(os_fail("removing " + path, ok.error()));
      continue;
    }
    if (kept) continue;
    if (auto ok = folder.remove_file(e.name); !ok) return std::unexpected(os_fail("removing " + path, ok.error()));
    ++removed;
  }
  return removed;
}

// Removes what the build does not list: files and links, then folders left empty.
core::Result<std::uint64_t> remove_extra(const os::Folder& root, const core::Manifest& m) {
  std::set<std::string_view> keep;
  auto keep_path = [&keep](std::string_view path) {
    keep.insert(path);
    for (std::size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) keep.insert(path.substr(0, s));
  };
  for (const auto& f : m.files) keep_path(f.path);
  for (const auto& l : m.links) keep_path(l.path);
  for (const auto& d : m.folders) keep_path(d);
  return prune(root, "", keep);
}

// A file's permission bits with the execute bits the build gives it: set where reading is
// allowed (as chmod +x under the umask would), or none.
std::uint32_t with_exec(std::uint32_t mode, bool executable) {
  return executable ? mode | ((mode & 0444u) >> 2) : mode & ~0111u;
}

// Removes every temporary file this pull may have left: those of the build's files and links.
void remove_parts(const os::Folder& root, const core::Manifest& m) {
  auto drop = [&root](const std::string& path) {
    const auto [dir, leaf] = split(path);
    if (auto parent = root.descend(without_slash(dir), false)) (void)parent->remove_file(part_name(leaf));
  };
  for (const auto& f : m.files) drop(f.path);
  for (const auto& l : m.links) drop(l.path);
}

// Bytes a pull must write, at most: every file but those already there at their size (those are
// usually the build's, and are checked before anything is written over them).
std::uint64_t bytes_to_write(const std::string& dir, const core::Manifest& m) {
  std::uint64_t need = 0;
  for (const auto& f : m.files) {
    auto st = os::status_following(os::join(dir, f.path));
    if (st && *st && (*st)->kind == os::Kind::file && (*st)->size == f.size()) continue;
    need += f.size();
  }
  return need;
}

// Makes the link l, replacing what is at its name unless it is that link already.
core::Result<void> place_link(const os::Folder& root, const core::Manifest& m, const core::LinkEntry& l) {
  auto parent = open_parent(root, l.path, true);
  if (!parent) return std::unexpected(parent.error());
  const auto [dir, leaf] = split(l.path);
  auto st = parent->status(leaf);
  if (!st) return std::unexpected(os_fail("reading " + l.path, st.error()));
  if (*st && (*st)->kind == os::Kind::folder) return std::unexpected(fail(l.path + ": a folder is in the way"));
  if (*st && (*st)->kind == os::Kind::link) {
    if (auto held = parent->read_link(leaf); held && *held == l.target) return {};
  }
  const std::string temp = part_name(leaf);
  (void)parent->remove_file(temp);
  const auto to = resolve_link(m, l.path);
  if (auto ok = parent->make_link(temp, l.target, to && is_build_folder(m, *to)); !ok)
    return std::unexpected(os_fail("making link " + l.path, ok.error()));
  return put_in_place(*parent, temp, leaf, l.path);
}

// Refuses, before anything is written, a build with links this user may not make (Windows
// without Developer Mode or the privilege).
core::Result<void> check_links_allowed(const os::Folder& root) {
  const std::string probe = ".zelvo-part-link-probe";
  (void)root.remove_file(probe);
  auto made = root.make_link(probe, "probe", false);
  if (made) {
    (void)root.remove_file(probe);
    return {};
  }
  if (made.error().code == EPERM)
    return std::unexpected(fail("the build has symbolic links and this user may not make them (on Windows turn on "
                                "Developer Mode, or run as administrator); pull with --links=copy to get copies instead"));
  return std::unexpected(os_fail("making a symbolic link", made.error()));
}

// The manifest of build id, checked against its id.
core::Result<core::Manifest> fetch_manifest(Http& http, const core::ChunkHash& id) {
  const std::string id_text = id.to_hex();
  auto r = http.send_retrying("GET", "/manifests/" + id_text, {}, {}, kManifestReply);
  if (!r) return std::unexpected(fail("downloading the manifest of build " + id_text + ": " + r.error().message));
  // The server's 404 names its missing file: to the user the build is what is missing.
  if (r->status == 404) return std::unexpected(fail("no build " + id_text));
  if (!r->ok()) return std::unexpected(fail("downloading the manifest of build " + id_text + ": " + describe(*r)));
  if (core::ChunkHash::of(r->body) != id)
    return std::unexpected(fail("the manifest of build " + id_text + " does not hash to its id"));
  auto decoded = core::from_bytes(r->body);
  if (!decoded) return std::unexpected(fail("the manifest of build " + id_text + ": " + decoded.error().message));
  return decoded;
}

// The identity of the file a pull just put in place, when it is the one the pull wrote: the
// size it should have and the modification time the pull gave it.
std::optional<os::Identity> placed_identity(const os::Folder& parent, const std::string& leaf, std::uint64_t size,
                                            std::int64_t mtime) {
  auto f = parent.open_file(leaf, false);
  if (!f) return std::nullopt;
  auto id = f->identity();
  if (!id || id->size != size || id->mtime_ns != mtime) return std::nullopt;
  return *id;
}

}  // namespace

std::string part_name(const std::string& leaf) {
  if (leaf.size() + 12 <= 255) return "." + leaf + ".zelvo-part";
  return ".zelvo-part-" + core::ChunkHash::of(leaf).to_hex();
}

core::Result<PullReport> pull(const Remote& remote, const PullOptions& o, Progress& progress) {
  std::optional<std::string> bad = check_name(o.game, "game");
  if (!bad) bad = check_name(o.platform, "platform");
  if (bad) return std::unexpected(fail(*bad));

  Http http(remote);
  auto id = resolve(http, o);
  if (!id) return std::unexpected(id.error());
  PullReport report;
  report.id = *id;
  const std::string id_text = id->to_hex();

  auto decoded = fetch_manifest(http, *id);
  if (!decoded) return std::unexpected(decoded.error());
  core::Manifest& m = *decoded;
  // Execute bits are the build's own only where it records them; a zem1 build leaves a file's
  // bits as the directory had them.
  const bool exact_modes = !kWindowsHost && core::needs_zem2(m);
  if (o.links == LinkMode::copy) {
    std::vector<std::string> dropped;
    copy_links(m, dropped);
    for (const auto& d : dropped) progress.warn(d);
  } else if (!o.allow_outside_links) {
    for (const auto& l : m.links)
      if (!resolve_link(m, l.path))
        return std::unexpected(fail("the build's link " + core::quote(l.path) + " -> " + core::quote(l.target) +
                                    " leads out of " + o.dir + ": refused (--allow-outside-links makes it anyway)"));
  }
  if (auto ok = check_layout(m); !ok) return std::unexpected(ok.error());
  if (o.portable_names || kWindowsHost) {
    if (auto ok = check_windows_names(m); !ok) return std::unexpected(ok.error());
  }
  if (kWindowsHost && std::any_of(m.files.begin(), m.files.end(), [](const core::FileEntry& f) { return f.executable; }))
    progress.warn("the build has executable files; Windows keeps no execute bit, so they arrive as plain files");
  const std::optional<std::uint32_t> fresh_mode = os::new_file_mode();

  report.files = m.files.size();
  for (const auto& f : m.files) report.bytes += f.size();

  auto opened = os::Folder::open(o.dir, true);
  if (!opened) return std::unexpected(os_fail("opening " + o.dir, opened.error()));
  const os::Folder& root = *opened;

  // Nothing is written when it cannot all fit: a full disk is found now, not at file 9,000.
  const std::uint64_t need = bytes_to_write(o.dir, m);
  if (need > 0) {
    auto free = os::free_space(o.dir);
    if (!free) return std::unexpected(os_fail("reading the free space of " + o.dir, free.error()));
    if (need > *free)
      return std::unexpected(fail("not enough free space in " + o.dir + ": the build needs " + core::fmt_bytes(need) +
                                  " written and " + core::fmt_bytes(*free) + " is free"));
  }
  if (!m.links.empty()) {
    if (auto ok = check_links_allowed(root); !ok) return std::unexpected(ok.error());
  }
  // From here on a failure takes its temporary files with it, unless they are kept for a rerun
  // (or it is a file another program holds open: its finished temporary file waits to replace it).
  auto failed = [&](core::Error e) -> core::Result<PullReport> {
    if (!o.keep_partial && e.code != EBUSY) remove_parts(root, m);
    return std::unexpected(std::move(e));
  };

  // What the directory's state says it holds: trusted only when this user's pulls sealed it,
  // and then for each file only while its identity is the one the state recorded.
  std::optional<Key> key;
  if (o.use_state || o.write_state) key = user_key();
  std::optional<KnownSet> state;
  if (key && o.use_state) {
    bool damaged = false;
    state = load_pull_state(*key, root, damaged);
    if (damaged) progress.warn("ignoring the state in " + os::join(o.dir, kStateFolder) +
                               ": damaged, or not written by this user's pulls; every file is read");
  }
  if (!o.write_state) remove_pull_state(root);
  // Files the pull writes get a modification time clearly before it started: a later edit,
  // however soon, gives the file another time, so the state's identity tells the two apart.
  const std::int64_t started = wall_clock_ns();
  const std::int64_t written_mtime = (started - kRacyWindowNs - 1'000'000'000) / 1000 * 1000;
  std::vector<std::optional<os::Identity>> ids(m.files.size());
  std::atomic<std::uint64_t> skipped{0}, files_read{0}, bytes_read{0};
  auto count_read = [&](std::uint64_t n) {
    progress.add_bytes(n);
    bytes_read.fetch_add(n, std::memory_order_relaxed);
  };

  // Phase one, local: keep what the directory already holds, find the chunks to download.
  std::vector<std::unique_ptr<Pending>> pending(m.files.size());
  std::vector<std::vector<std::pair<core::ChunkRef, Place>>> wanted(m.files.size());
  progress.phase("checking", report.bytes);
  // Prepares file i; known is what the state says it holds. Returns false when the file
  // changed while it was copied on the state's word: then it is prepared again without it.
  auto prepare = [&](std::size_t i, const KnownFile* known) -> core::Result<bool> {
    const auto& f = m.files[i];
    auto parent = open_parent(root, f.path, true);
    if (!parent) return std::unexpected(parent.error());
    const auto [dir_rel, leaf] = split(f.path);
    const std::string part_leaf = part_name(leaf);
    wanted[i].clear();

    auto st = parent->status(leaf);
    if (!st) return std::unexpected(os_fail("reading " + f.path, st.error()));
    std::optional<std::uint32_t> mode;
    std::uint64_t target_size = 0;
    os::File target;
    std::unordered_map<core::ChunkHash, std::uint64_t> old;  // chunk -> offset in the current file
    // Sets the build's execute bits on the file that stays; true when they were right already.
    auto keep_target = [&]() -> core::Result<bool> {
      if (exact_modes && mode && with_exec(*mode, f.executable) != *mode) {
        if (auto ok = target.set_mode(with_exec(*mode, f.executable)); !ok)
          return std::unexpected(os_fail("setting the mode of " + f.path, ok.error()));
        return false;
      }
      return true;
    };
    if (*st && (*st)->kind == os::Kind::folder) return std::unexpected(fail(f.path + ": a folder is in the way"));
    if (!(*st && (*st)->kind == os::Kind::file)) known = nullptr;
    if (*st && (*st)->kind == os::Kind::file) {
      mode = (*st)->mode;
      auto t = parent->open_file(leaf, false);
      if (!t) return std::unexpected(os_fail("reading " + f.path, t.error()));
      target = std::move(*t);
      auto size = target.size();
      if (!size) return std::unexpected(os_fail("reading " + f.path, size.error()));
      target_size = *size;
      auto before = target.identity();
      if (!before) return std::unexpected(os_fail("reading " + f.path, before.error()));
      // Edited since the state was written: read, as though there were no state.
      if (known && known->id != *before) known = nullptr;
      if (known && known->chunks == f.chunks) {
        // The state's word: the file is the build's file. Not read.
        (void)parent->remove_file(part_leaf);
        auto kept = keep_target();
        if (!kept) return std::unexpected(kept.error());
        if (*kept) ids[i] = *before;
        skipped.fetch_add(1);
        progress.add_bytes(f.size());
        return true;
      }
      if (known) {
        // What the file holds is known without reading it.
        std::uint64_t at = 0;
        for (const auto& c : known->chunks) {
          old.emplace(c.hash, at);
          at += c.len;
        }
      } else {
        auto found = chunk_open_file(target, f.path, count_read);
        if (!found) return std::unexpected(found.error());
        files_read.fetch_add(1);
        bool same = found->size() == f.chunks.size();
        for (std::size_t j = 0; same && j < found->size(); ++j) same = (*found)[j].ref == f.chunks[j];
        if (same) {
          // Already the build's file: leave its bytes alone, and drop a stale temporary file.
          (void)parent->remove_file(part_leaf);
          auto kept = keep_target();
          if (!kept) return std::unexpected(kept.error());
          // Remembered when it did not change while it was read and had settled before.
          auto after = target.identity();
          if (*kept && after && *after == *before && settled(*before, started)) ids[i] = *before;
          return true;
        }
        for (const auto& c : *found) old.emplace(c.ref.hash, c.offset);
      }
    }

    // A part left by an interrupted run is kept where it holds the build's chunks.
    os::File part;
    std::uint64_t part_size = 0;
    if (auto p = parent->open_file(part_leaf, true); p) {
      part = std::move(*p);
      auto size = part.size();
      if (!size) return std::unexpected(os_fail("reading " + dir_rel + part_leaf, size.error()));
      part_size = *size;
    } else if (p.error().code != ENOENT) {
      return std::unexpected(os_fail("reading " + dir_rel + part_leaf, p.error()));
    }

    // Where each chunk comes from: the part (at its place), the current file (where the
    // cutter or the state found it, or at the build's own boundary), or the server.
    constexpr std::uint64_t kInPart = UINT64_MAX, kDownload = UINT64_MAX - 1;
    std::vector<std::uint64_t> source(f.chunks.size(), kDownload);
    std::string buf;
    auto holds = [&](os::File& file, std::uint64_t size, std::uint64_t at, const core::ChunkRef& c,
                     const std::string& name) -> core::Result<bool> {
      if (!file.is_open() || size < at + c.len) return false;
      buf.resize(c.len);
      if (auto ok = file.read_exact_at(buf.data(), c.len, at); !ok) return std::unexpected(os_fail("reading " + name, ok.error()));
      bytes_read.fetch_add(c.len, std::memory_order_relaxed);
      return core::ChunkHash::of(buf) == c.hash;
    };
    bool in_place = target.is_open() && target_size == f.size();
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < f.chunks.size(); offset += f.chunks[j].len, ++j) {
      const auto& c = f.chunks[j];
      auto in_part = holds(part, part_size, offset, c, dir_rel + part_leaf);
      if (!in_part) return std::unexpected(in_part.error());
      if (*in_part) {
        source[j] = kInPart;
      } else if (auto it = old.find(c.hash); it != old.end()) {
        source[j] = it->second;
      } else if (!known) {
        auto at_boundary = holds(target, target_size, offset, c, f.path);
        if (!at_boundary) return std::unexpected(at_boundary.error());
        if (*at_boundary) source[j] = offset;
      }
      in_place = in_place && source[j] == offset;
    }
    if (in_place) {
      // The file already is the build's file, cut another way: leave it alone.
      if (part.is_open()) {
        part.close();
        (void)parent->remove_file(part_leaf);
      }
      auto kept = keep_target();
      if (!kept) return std::unexpected(kept.error());
      return true;
    }
    if (!part.is_open()) {
      auto created = parent->create_file(part_leaf);
      if (!created) return std::unexpected(os_fail("creating " + dir_rel + part_leaf, created.error()));
      part = std::move(*created);
    }

    offset = 0;
    for (std::size_t j = 0; j < f.chunks.size(); offset += f.chunks[j].len, ++j) {
      const auto& c = f.chunks[j];
      if (source[j] != kInPart && source[j] != kDownload) {
        if (known) {
          // The state's word and the file's identity say the bytes are there: the kernel
          // copies them, and the identity is checked again below.
          // A file that shrank meanwhile is prepared again, read this time.
          if (auto ok = part.copy_range_from(target, source[j], offset, c.len); !ok) return false;
        } else {
          // Checked again as it is copied: the file may have changed since it was read.
          auto same = holds(target, target_size, source[j], c, f.path);
          if (!same) return std::unexpected(same.error());
          if (*same) {
            if (auto ok = part.write_all_at(buf.data(), c.len, offset); !ok)
              return std::unexpected(os_fail("writing " + dir_rel + part_leaf, ok.error()));
          } else {
            source[j] = kDownload;
          }
        }
      }
      if (source[j] == kDownload) wanted[i].push_back({c, Place{i, offset}});
    }
    if (known) {
      auto now = target.identity();
      if (!now || *now != known->id) return false;
    }
    if (auto ok = part.truncate(offset); !ok) return std::unexpected(os_fail("writing " + dir_rel + part_leaf, ok.error()));
    std::optional<std::uint32_t> part_mode = mode;
    if (exact_modes && (mode || fresh_mode)) part_mode = with_exec(mode ? *mode : *fresh_mode, f.executable);
    if (part_mode) {
      if (auto ok = part.set_mode(*part_mode); !ok) return std::unexpected(os_fail("writing " + dir_rel + part_leaf, ok.error()));
    }
    if (wanted[i].empty()) {
      if (auto ok = part.set_mtime(written_mtime); !ok) return std::unexpected(os_fail("writing " + dir_rel + part_leaf, ok.error()));
      // Windows renames no file that is open, here or anywhere.
      part.close();
      target.close();
      if (auto ok = put_in_place(*parent, part_leaf, leaf, f.path); !ok) return std::unexpected(ok.error());
      ids[i] = placed_identity(*parent, leaf, f.size(), written_mtime);
      return true;
    }
    pending[i] = std::make_unique<Pending>();
    pending[i]->leaf = leaf;
    pending[i]->part_leaf = part_leaf;
    pending[i]->left = wanted[i].size();
    return true;
  };
  auto checked = parallel_for(m.files.size(), o.hashers, [&](std::size_t i) -> core::Result<void> {
    if (os::interrupted()) return std::unexpected(fail("interrupted"));
    const KnownFile* known = nullptr;
    if (state) {
      if (auto it = state->files.find(m.files[i].path); it != state->files.end()) known = &it->second;
    }
    auto done = prepare(i, known);
    if (done && !*done) done = prepare(i, nullptr);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!checked) return failed(checked.error());

  // Phase two: download each missing chunk once, wherever the build uses it.
  std::map<core::ChunkHash, std::pair<std::uint32_t, std::vector<Place>>> by_hash;
  for (auto& w : wanted)
    for (auto& [ref, place] : w) {
      auto& entry = by_hash[ref.hash];
      entry.first = ref.len;
      entry.second.push_back(place);
    }
  // Reused counts distinct chunks, as a push does: those of the build not downloaded.
  {
    std::set<core::ChunkHash> distinct;
    for (const auto& f : m.files)
      for (const auto& c : f.chunks) distinct.insert(c.hash);
    progress.add_reused(distinct.size() - by_hash.size());
  }
  std::vector<const decltype(by_hash)::value_type*> tasks;
  std::uint64_t download_bytes = 0;
  for (const auto& e : by_hash) {
    tasks.push_back(&e);
    download_bytes += e.second.first;
  }
  progress.phase("downloading", download_bytes);
  auto downloaded = for_each_with_connection(remote, o.jobs, tasks.size(), [&](Http& conn, std::size_t t) -> core::Result<void> {
    if (os::interrupted()) return std::unexpected(fail("interrupted"));
    const auto& [hash, entry] = *tasks[t];
    const auto& [len, places] = entry;
    const std::string hex = hash.to_hex();
    const std::string& first_path = m.files[places.front().file].path;
    const std::string what = "downloading chunk " + hex + " of " + first_path + ": ";
    auto got = conn.send_retrying("GET", "/chunks/" + hex, {}, {}, chunk_reply(len));
    if (!got) return std::unexpected(fail(what + got.error().message));
    if (!got->ok()) return std::unexpected(fail(what + describe(*got)));
    if (got->body.size() != len || core::ChunkHash::of(got->body) != hash)
      return std::unexpected(fail(what + "the bytes received do not hash to it"));
    progress.add_bytes(len);
    progress.add_new(1, len);
    for (const auto& p : places) {
      Pending& pf = *pending[p.file];
      const std::string& path = m.files[p.file].path;
      // Opened again from the root for each chunk, never through a link, like phase one.
      auto parent = open_parent(root, path, false);
      if (!parent) return std::unexpected(parent.error());
      {
        auto part = parent->open_file(pf.part_leaf, true);
        if (!part) return std::unexpected(os_fail("writing the temporary file of " + path, part.error()));
        if (auto ok = part->write_all_at(got->body.data(), len, p.offset); !ok)
          return std::unexpected(os_fail("writing the temporary file of " + path, ok.error()));
      }
      if (pf.left.fetch_sub(1) == 1) {
        // The last chunk of the file is in: only now does it replace the old one.
        {
          auto part = parent->open_file(pf.part_leaf, true);
          if (!part) return std::unexpected(os_fail("writing the temporary file of " + path, part.error()));
          if (auto ok = part->set_mtime(written_mtime); !ok) return std::unexpected(os_fail("writing the temporary file of " + path, ok.error()));
        }
        if (auto ok = put_in_place(*parent, pf.part_leaf, pf.leaf, path); !ok) return ok;
        ids[p.file] = placed_identity(*parent, pf.leaf, m.files[p.file].size(), written_mtime);
      }
    }
    return {};
  });
  if (!downloaded) return failed(downloaded.error());
  report.new_chunks = progress.new_chunks();
  report.new_bytes = progress.new_bytes();
  report.reused_chunks = progress.reused();

  // Folders and links last: no file is ever written through a link the build makes.
  for (const auto& d : m.folders) {
    if (auto ok = root.descend(d, true); !ok) {
      if (ok.error().code == ENOTDIR || ok.error().code == ELOOP) return failed(fail(d + ": a file or a link is in the way"));
      return failed(os_fail("creating folder " + d, ok.error()));
    }
  }
  for (const auto& l : m.links) {
    if (os::interrupted()) return failed(fail("interrupted"));
    if (auto ok = place_link(root, m, l); !ok) return failed(ok.error());
  }

  if (o.remove_extra) {
    auto removed = remove_extra(root, m);
    if (!removed) return std::unexpected(removed.error());
    report.removed = *removed;
  }

  // Last, once the directory holds the build: what it holds, for the next pull.
  report.skipped_unread = skipped.load();
  report.files_read = files_read.load();
  report.bytes_read = bytes_read.load();
  if (o.write_state) {
    if (!key) {
      report.state_warning = "no state kept in " + os::join(o.dir, kStateFolder) + ": the cache folder cannot be used";
    } else {
      KnownSet now;
      now.subject = id_text;
      now.seen_at = started;
      for (std::size_t i = 0; i < m.files.size(); ++i)
        if (ids[i]) now.files.emplace(m.files[i].path, KnownFile{*ids[i], m.files[i].chunks});
      if (auto ok = save_pull_state(*key, root, now); !ok)
        report.state_warning = "keeping the state in " + os::join(o.dir, kStateFolder) + ": " + ok.error().message;
    }
  }
  return report;
}

}  // namespace client

namespace client {

core::Result<VerifyReport> verify(const Remote& remote, const std::string& dir, unsigned hashers, Progress& progress) {
  auto opened = os::Folder::open(dir);
  if (!opened) return std::unexpected(os_fail("opening " + dir, opened.error()));
  const os::Folder& root = *opened;
  auto key = user_key();
  bool damaged = false;
  std::optional<KnownSet> state;
  if (key) state = load_pull_state(*key, root, damaged);
  if (!state)
    return std::unexpected(fail(dir + " holds no build this user pulled (" +
                                (damaged ? "its state in " + os::join(dir, kStateFolder) + " is damaged" : std::string("no state in ") + os::join(dir, kStateFolder)) +
                                "): pull it again"));
  VerifyReport report;
  report.id = *core::ChunkHash::parse(state->subject);
  Http http(remote);
  auto m = fetch_manifest(http, report.id);
  if (!m) return std::unexpected(m.error());
  report.files = m->files.size();
  for (const auto& f : m->files) report.bytes += f.size();
  progress.phase("verifying", report.bytes);

  // Every byte read and hashed along the build's own chunk boundaries: the state is not trusted here.
  enum class Verdict { same, missing, changed };
  std::vector<Verdict> verdicts(m->files.size(), Verdict::same);
  auto checked = parallel_for(m->files.size(), hashers, [&](std::size_t i) -> core::Result<void> {
    if (os::interrupted()) return std::unexpected(fail("interrupted"));
    const auto& f = m->files[i];
    auto parent = root.descend(without_slash(split(f.path).dir), false);
    if (!parent) {
      verdicts[i] = Verdict::missing;
      return {};
    }
    const std::string leaf = split(f.path).leaf;
    auto st = parent->status(leaf);
    if (!st) return std::unexpected(os_fail("reading " + f.path, st.error()));
    if (!*st) {
      verdicts[i] = Verdict::missing;
      return {};
    }
    if ((*st)->kind != os::Kind::file) {
      verdicts[i] = Verdict::changed;
      return {};
    }
    auto file = parent->open_file(leaf, false);
    if (!file) return std::unexpected(os_fail("reading " + f.path, file.error()));
    auto size = file->size();
    if (!size) return std::unexpected(os_fail("reading " + f.path, size.error()));
    if (*size != f.size()) {
      verdicts[i] = Verdict::changed;
      return {};
    }
    file->will_read_sequentially();
    std::string buf;
    std::uint64_t at = 0;
    for (const auto& c : f.chunks) {
      buf.resize(c.len);
      if (auto ok = file->read_exact_at(buf.data(), c.len, at); !ok) return std::unexpected(os_fail("reading " + f.path, ok.error()));
      progress.add_bytes(c.len);
      at += c.len;
      if (core::ChunkHash::of(buf) != c.hash) {
        verdicts[i] = Verdict::changed;
        return {};
      }
    }
    return {};
  });
  if (!checked) return std::unexpected(checked.error());
  for (std::size_t i = 0; i < m->files.size(); ++i) {
    if (verdicts[i] == Verdict::missing) report.missing.push_back(m->files[i].path);
    if (verdicts[i] == Verdict::changed) report.changed.push_back(m->files[i].path);
  }
  return report;
}

}  // namespace client
