#include "client/pull.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/chunking.hpp"
#include "client/names.hpp"
#include "client/records.hpp"
#include "client/windows_names.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"

namespace client {
namespace fs = std::filesystem;

namespace {

core::Error fail(std::string message) { return core::other_error(std::move(message)); }

core::Error os_fail(const std::string& what, int err) {
  return core::Error{err, what + ": " + core::system_error_text(err)};
}

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder that holds path under root, creating missing folders, one component at a
// time and never through a symbolic link, so a link planted in the directory cannot send a
// write outside it. Sets leaf to the last component.
core::Result<int> open_parent(int root_fd, const std::string& path, std::string& leaf) {
  int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_fail(path, errno));
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string comp = path.substr(start, slash - start);
    int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, comp.c_str(), 0777) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_fail("creating folder " + path.substr(0, slash), err));
      }
      next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      ::close(fd);
      if (err == ENOTDIR || err == ELOOP)
        return std::unexpected(fail(path + ": " + path.substr(0, slash) + " is a file or a link, not a folder"));
      return std::unexpected(os_fail("opening folder " + path.substr(0, slash), err));
    }
    ::close(fd);
    fd = next;
  }
  leaf = path.substr(start);
  return fd;
}

core::Result<void> read_exact(int fd, char* out, std::size_t len, std::uint64_t offset, const std::string& name) {
  for (std::size_t got = 0; got < len;) {
    ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_fail("reading " + name, errno));
    if (n == 0) return std::unexpected(fail("reading " + name + ": it got shorter"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<void> write_exact(int fd, const char* data, std::size_t len, std::uint64_t offset, const std::string& name) {
  for (std::size_t put = 0; put < len;) {
    ssize_t n = ::pwrite(fd, data + put, len - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(os_fail("writing " + name, n < 0 ? errno : EIO));
    put += static_cast<std::size_t>(n);
  }
  return {};
}

// A chunk still to download, and where in its file it goes.
struct Place {
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

// What phase one learnt about a file that still needs chunks.
struct Pending {
  std::string part;                  // the temporary file's path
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
  for (const auto& f : m.files) {
    if (static_cast<std::size_t>(std::count(f.path.begin(), f.path.end(), '/')) >= kMaxPathDepth) {
      const bool cut = f.path.size() > 60;
      return std::unexpected(fail("the build lists a path deeper than " + std::to_string(kMaxPathDepth) +
                                  " components: " + core::quote(f.path.substr(0, 60)) + (cut ? "..." : "")));
    }
  }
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
  return {};
}

// Refuses a build Windows cannot hold before anything is written: on Windows, names that
// differ only in letter case would be written over each other, and a device name would send
// a file's bytes to the device.
core::Result<void> check_windows_names(const core::Manifest& m) {
  std::vector<std::string_view> paths;
  paths.reserve(m.files.size());
  for (const auto& f : m.files) paths.push_back(f.path);
  const auto found = windows_offences(paths);
  if (found.empty()) return {};
  return std::unexpected(fail("the build lists " + std::to_string(found.size()) + " " +
                              (found.size() == 1 ? "path" : "paths") + " that Windows cannot hold: " +
                              describe_first(found, 3)));
}

// Removes what the build does not list: files and links, then folders left empty.
core::Result<std::uint64_t> remove_extra(const fs::path& root, const core::Manifest& m) {
  std::set<std::string_view> keep;
  for (const auto& f : m.files) {
    keep.insert(f.path);
    for (std::size_t s = f.path.find('/'); s != std::string::npos; s = f.path.find('/', s + 1))
      keep.insert(std::string_view(f.path).substr(0, s));
  }
  std::vector<fs::path> dirs;
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (keep.contains(rel)) continue;
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      dirs.push_back(it->path());
      continue;
    }
    if (::unlink(it->path().c_str()) != 0) return std::unexpected(os_fail("removing " + rel, errno));
    ++removed;
  }
  if (ec) return std::unexpected(os_fail("reading " + root.string(), ec.value()));
  // Deepest first, so a folder is empty by the time its turn comes.
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : dirs) {
    if (::rmdir(d.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
      return std::unexpected(os_fail("removing " + d.lexically_relative(root).generic_string(), errno));
  }
  return removed;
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

  auto r = http.send_retrying("GET", "/manifests/" + id_text, {}, {}, kManifestReply);
  if (!r) return std::unexpected(fail("downloading the manifest of build " + id_text + ": " + r.error().message));
  if (!r->ok()) return std::unexpected(fail("downloading the manifest of build " + id_text + ": " + describe(*r)));
  if (core::ChunkHash::of(r->body) != *id)
    return std::unexpected(fail("the manifest of build " + id_text + " does not hash to its id"));
  auto decoded = core::from_bytes(r->body);
  if (!decoded) return std::unexpected(fail("the manifest of build " + id_text + ": " + decoded.error().message));
  const core::Manifest& m = *decoded;
  if (auto ok = check_layout(m); !ok) return std::unexpected(ok.error());
  if (o.portable_names || kWindowsHost) {
    if (auto ok = check_windows_names(m); !ok) return std::unexpected(ok.error());
  }

  report.files = m.files.size();
  for (const auto& f : m.files) report.bytes += f.size();

  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) return std::unexpected(os_fail("creating " + o.dir.string(), ec.value()));
  Fd root(::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected(os_fail("opening " + o.dir.string(), errno));

  // Phase one, local: keep what the directory already holds, find the chunks to download.
  std::vector<std::unique_ptr<Pending>> pending(m.files.size());
  std::vector<std::vector<std::pair<core::ChunkRef, Place>>> wanted(m.files.size());
  progress.phase("checking", report.bytes);
  auto checked = parallel_for(m.files.size(), o.hashers, [&](std::size_t i) -> core::Result<void> {
    const auto& f = m.files[i];
    std::string leaf;
    auto parent_fd = open_parent(root.fd, f.path, leaf);
    if (!parent_fd) return std::unexpected(parent_fd.error());
    Fd parent(*parent_fd);
    const std::string part_leaf = part_name(leaf);
    const std::string dir_rel = f.path.substr(0, f.path.size() - leaf.size());

    struct stat st{};
    std::optional<mode_t> mode;
    Fd target;
    std::unordered_map<core::ChunkHash, std::uint64_t> old;  // chunk -> offset in the current file
    if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return std::unexpected(fail(f.path + ": a folder is in the way"));
      if (S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        target.fd = ::openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (target.fd < 0) return std::unexpected(os_fail("reading " + f.path, errno));
        auto found = chunk_fd(target.fd, f.path, [&](std::uint64_t n) { progress.add_bytes(n); });
        if (!found) return std::unexpected(found.error());
        bool same = found->size() == f.chunks.size();
        for (std::size_t j = 0; same && j < found->size(); ++j) same = (*found)[j].ref == f.chunks[j];
        if (same) {
          // Already the build's file: leave it alone, and drop a stale temporary file.
          ::unlinkat(parent.fd, part_leaf.c_str(), 0);
          progress.add_reused(f.chunks.size());
          return {};
        }
        for (const auto& c : *found) old.emplace(c.ref.hash, c.offset);
      }
    } else if (errno != ENOENT) {
      return std::unexpected(os_fail("reading " + f.path, errno));
    }

    // A part left by an interrupted run is kept where it holds the build's chunks.
    Fd part(::openat(parent.fd, part_leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (part.fd < 0 && errno != ENOENT) return std::unexpected(os_fail("reading " + dir_rel + part_leaf, errno));
    std::uint64_t part_size = 0, target_size = 0;
    struct stat pst{};
    if (part.fd >= 0 && ::fstat(part.fd, &pst) == 0) part_size = static_cast<std::uint64_t>(pst.st_size);
    if (target.fd >= 0) target_size = static_cast<std::uint64_t>(st.st_size);

    // Where each chunk comes from: the part (at its place), the current file (where the
    // cutter found it, or at the build's own boundary), or the server.
    constexpr std::uint64_t kInPart = UINT64_MAX, kDownload = UINT64_MAX - 1;
    std::vector<std::uint64_t> source(f.chunks.size(), kDownload);
    std::string buf;
    auto holds = [&](int fd, std::uint64_t size, std::uint64_t at, const core::ChunkRef& c,
                     const std::string& name) -> core::Result<bool> {
      if (fd < 0 || size < at + c.len) return false;
      buf.resize(c.len);
      if (auto ok = read_exact(fd, buf.data(), c.len, at, name); !ok) return std::unexpected(ok.error());
      return core::ChunkHash::of(buf) == c.hash;
    };
    bool in_place = target.fd >= 0 && target_size == f.size();
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < f.chunks.size(); offset += f.chunks[j].len, ++j) {
      const auto& c = f.chunks[j];
      auto in_part = holds(part.fd, part_size, offset, c, dir_rel + part_leaf);
      if (!in_part) return std::unexpected(in_part.error());
      if (*in_part) {
        source[j] = kInPart;
      } else if (auto it = old.find(c.hash); it != old.end()) {
        source[j] = it->second;
      } else {
        auto at_boundary = holds(target.fd, target_size, offset, c, f.path);
        if (!at_boundary) return std::unexpected(at_boundary.error());
        if (*at_boundary) source[j] = offset;
      }
      in_place = in_place && source[j] == offset;
    }
    if (in_place) {
      // The file already is the build's file, cut another way: leave it alone.
      if (part.fd >= 0) ::unlinkat(parent.fd, part_leaf.c_str(), 0);
      progress.add_reused(f.chunks.size());
      return {};
    }
    if (part.fd < 0) {
      part.fd = ::openat(parent.fd, part_leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (part.fd < 0) return std::unexpected(os_fail("creating " + dir_rel + part_leaf, errno));
    }

    std::uint64_t reused = 0;
    offset = 0;
    for (std::size_t j = 0; j < f.chunks.size(); offset += f.chunks[j].len, ++j) {
      const auto& c = f.chunks[j];
      if (source[j] != kInPart && source[j] != kDownload) {
        // Checked again as it is copied: the file may have changed since it was read.
        auto same = holds(target.fd, target_size, source[j], c, f.path);
        if (!same) return std::unexpected(same.error());
        if (*same) {
          if (auto ok = write_exact(part.fd, buf.data(), c.len, offset, dir_rel + part_leaf); !ok)
            return std::unexpected(ok.error());
        } else {
          source[j] = kDownload;
        }
      }
      if (source[j] == kDownload) {
        wanted[i].push_back({c, Place{i, offset}});
      } else {
        ++reused;
      }
    }
    progress.add_reused(reused);
    if (::ftruncate(part.fd, static_cast<off_t>(offset)) != 0) return std::unexpected(os_fail("writing " + dir_rel + part_leaf, errno));
    if (mode && ::fchmod(part.fd, *mode) != 0) return std::unexpected(os_fail("writing " + dir_rel + part_leaf, errno));
    if (wanted[i].empty()) {
      if (::renameat(parent.fd, part_leaf.c_str(), parent.fd, leaf.c_str()) != 0)
        return std::unexpected(os_fail("renaming " + dir_rel + part_leaf + " to " + f.path, errno));
      return {};
    }
    pending[i] = std::make_unique<Pending>();
    pending[i]->part = (o.dir / (dir_rel + part_leaf)).string();
    pending[i]->left = wanted[i].size();
    return {};
  });
  if (!checked) return std::unexpected(checked.error());

  // Phase two: download each missing chunk once, wherever the build uses it.
  std::map<core::ChunkHash, std::pair<std::uint32_t, std::vector<Place>>> by_hash;
  for (auto& w : wanted)
    for (auto& [ref, place] : w) {
      auto& entry = by_hash[ref.hash];
      entry.first = ref.len;
      entry.second.push_back(place);
    }
  std::vector<const decltype(by_hash)::value_type*> tasks;
  std::uint64_t download_bytes = 0;
  for (const auto& e : by_hash) {
    tasks.push_back(&e);
    download_bytes += e.second.first;
  }
  progress.phase("downloading", download_bytes);
  auto downloaded = for_each_with_connection(remote, o.jobs, tasks.size(), [&](Http& conn, std::size_t t) -> core::Result<void> {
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
      Fd part(::open(pf.part.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (part.fd < 0) return std::unexpected(os_fail("writing the temporary file of " + path, errno));
      if (auto ok = write_exact(part.fd, got->body.data(), len, p.offset, "the temporary file of " + path); !ok)
        return std::unexpected(ok.error());
      if (pf.left.fetch_sub(1) == 1) {
        // The last chunk of the file is in: only now does it replace the old one.
        if (::rename(pf.part.c_str(), (o.dir / path).c_str()) != 0)
          return std::unexpected(os_fail("renaming the temporary file of " + path + " into place", errno));
      }
    }
    return {};
  });
  if (!downloaded) return std::unexpected(downloaded.error());
  report.new_chunks = progress.new_chunks();
  report.new_bytes = progress.new_bytes();
  report.reused_chunks = progress.reused();

  if (o.remove_extra) {
    auto removed = remove_extra(o.dir, m);
    if (!removed) return std::unexpected(removed.error());
    report.removed = *removed;
  }
  return report;
}

}  // namespace client
