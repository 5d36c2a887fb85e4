#include "server/content/cached_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <tuple>
#include <vector>

namespace server {

namespace fs = std::filesystem;

namespace {

// Rounds of hit, wait and fill one request makes before it reads the store directly: more
// than one only when evictions or damage keep taking the file away.
constexpr int kRounds = 3;

core::Error os_failure(const std::string& what, int err) {
  return core::Error{err, what + ": " + core::system_error_text(err), false};
}

core::Error missing(bool manifest, const core::ChunkHash& hash) {
  return core::Error{ENOENT, (manifest ? "manifest " : "chunk ") + hash.to_hex() + ": " + core::system_error_text(ENOENT),
                     false};
}

// Writes all of piece at offset, repeating on partial writes.
bool write_at(int fd, std::string_view piece, std::uint64_t offset) {
  while (!piece.empty()) {
    ssize_t n = ::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// An upload that is stored in the object store, then entered into the cache.
class CachedUpload final : public ChunkUpload {
 public:
  CachedUpload(CachedStore& cache, const core::ChunkHash& hash) : cache_(cache), hash_(hash) {}
  void add(std::string_view part) override {
    hasher_.update(part);
    body_.append(part);
  }
  void add_all(std::string body) override {
    if (!body_.empty()) return add(body);
    hasher_.update(body);
    body_ = std::move(body);
  }
  core::Result<Outcome> finish() override {
    if (core::ChunkHash::from_digest(hasher_.finalize()) != hash_) return Outcome::mismatch;
    auto stored = cache_.inner().store_object(db::ObjectKind::chunk, hash_, body_);
    if (!stored) return std::unexpected(std::move(stored.error()));
    cache_.admit(db::ObjectKind::chunk, hash_, body_);
    return *stored ? Outcome::created : Outcome::existed;
  }

 private:
  CachedStore& cache_;
  core::ChunkHash hash_;
  core::Blake3 hasher_;
  std::string body_;
};

}  // namespace

CachedStore::CachedStore(std::unique_ptr<S3Store> store, disk::LocalStore files, std::uint64_t capacity)
    : store_(std::move(store)), files_(std::move(files)), capacity_(capacity) {}

CachedStore::~CachedStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

core::Result<std::unique_ptr<CachedStore>> CachedStore::open(std::unique_ptr<S3Store> store, const fs::path& dir,
                                                             std::uint64_t capacity) {
  auto files = disk::LocalStore::open(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // Two instances on one directory would sweep each other's fills and miscount its size.
  const fs::path lock_path = dir / "lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return std::unexpected(os_failure(lock_path.string(), errno));
  std::unique_ptr<CachedStore> cache(new CachedStore(std::move(store), std::move(*files), capacity));
  cache->lock_fd_ = lock_fd;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(core::Error{EBUSY, "in use by another instance (each needs a cache directory of its own)", false});
    return std::unexpected(os_failure(lock_path.string(), errno));
  }
  // The directory is this cache's alone: whatever is in tmp/ is what a killed fill left.
  cache->files_.remove_stale_temps(disk::FileTime{std::numeric_limits<std::int64_t>::max(), 0});
  if (auto indexed = cache->index(); !indexed) return std::unexpected(std::move(indexed.error()));
  return cache;
}

fs::path CachedStore::path_of(const Key& k) const {
  return k.manifest ? files_.manifest_path(k.hash) : files_.chunk_path(k.hash);
}

core::Result<void> CachedStore::index() {
  struct Found {
    disk::FileTime used;
    Key key;
    std::uint64_t size;
  };
  std::vector<Found> found;
  auto chunks = files_.chunks();
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  for (const auto& c : *chunks) found.push_back(Found{c.mtime, Key{false, c.hash}, c.size});
  auto manifests = files_.manifests();
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  for (const auto& m : *manifests) {
    struct stat st{};
    if (::stat(files_.manifest_path(m.hash).c_str(), &st) != 0) continue;
    found.push_back(Found{m.mtime, Key{true, m.hash}, static_cast<std::uint64_t>(st.st_size)});
  }
  // A file's modification time is when it was filled: the best use time left after a restart.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
  for (const auto& f : found) {
    Entry e;
    e.state = State::present;
    e.size = f.size;
    e.gen = next_gen_++;
    e.use = uses_.insert(uses_.end(), f.key);
    entries_.emplace(f.key, std::move(e));
    bytes_ += f.size;
  }
  // A smaller budget than last time: the oldest go now.
  while (bytes_ > capacity_ && !uses_.empty()) {
    auto it = entries_.find(uses_.front());
    ::unlink(path_of(it->first).c_str());
    evictions_.fetch_add(1, std::memory_order_relaxed);
    erase(it);
  }
  return {};
}

void CachedStore::erase(std::unordered_map<Key, Entry, KeyHash>::iterator it) {
  bytes_ -= it->second.size;
  if (it->second.state == State::evicting) evicting_bytes_ -= it->second.size;
  uses_.erase(it->second.use);
  entries_.erase(it);
}

CachedStore::Entry* CachedStore::entry_of(const Key& k, std::uint64_t gen) {
  auto it = entries_.find(k);
  return it != entries_.end() && it->second.gen == gen ? &it->second : nullptr;
}

std::shared_ptr<void> CachedStore::pin_token(const Key& k, std::uint64_t gen) {
  return std::shared_ptr<void>(nullptr, [this, k, gen](void*) { unpin(k, gen); });
}

void CachedStore::unpin(const Key& k, std::uint64_t gen) {
  std::lock_guard lock(mu_);
  if (Entry* e = entry_of(k, gen); e != nullptr && e->pins > 0) --e->pins;
}

CacheCounts CachedStore::counts() const {
  CacheCounts c;
  c.hits = hits_.load(std::memory_order_relaxed);
  c.misses = misses_.load(std::memory_order_relaxed);
  c.bytes_served = bytes_served_.load(std::memory_order_relaxed);
  c.fills = fills_.load(std::memory_order_relaxed);
  c.evictions = evictions_.load(std::memory_order_relaxed);
  c.capacity = capacity_;
  std::lock_guard lock(mu_);
  c.bytes = bytes_;
  c.objects = entries_.size();
  return c;
}

bool CachedStore::make_room(std::unique_lock<std::mutex>& lock, std::uint64_t bytes) {
  if (bytes > capacity_) return false;
  // Files being removed still count until they are gone: the disk holds them until then.
  while (bytes_ + bytes > capacity_) {
    std::vector<std::pair<Key, std::uint64_t>> victims;
    std::uint64_t freeing = 0;
    for (auto it = uses_.begin(); it != uses_.end() && bytes_ - evicting_bytes_ - freeing + bytes > capacity_; ++it) {
      Entry& e = entries_.find(*it)->second;
      if (e.state != State::present || e.pins > 0) continue;
      e.state = State::evicting;
      freeing += e.size;
      victims.emplace_back(*it, e.gen);
    }
    if (victims.empty()) {
      // Everything else is pinned or being filled: no room, unless other fills' evictions
      // are about to make it.
      if (evicting_bytes_ == 0 || bytes_ - evicting_bytes_ + bytes > capacity_) return false;
      changed_.wait(lock);
      continue;
    }
    evicting_bytes_ += freeing;
    // No file-system call under the lock; the evicting state keeps fills of these away.
    lock.unlock();
    for (const auto& [k, gen] : victims) ::unlink(path_of(k).c_str());
    lock.lock();
    for (const auto& [k, gen] : victims) {
      auto it = entries_.find(k);
      if (it != entries_.end() && it->second.gen == gen) erase(it);
      evictions_.fetch_add(1, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }
  bytes_ += bytes;
  return true;
}

core::Result<std::optional<ChunkBody>> CachedStore::open_pinned(const Key& k, std::uint64_t gen,
                                                                std::uint64_t small_limit, DiskWait wait,
                                                                std::shared_ptr<void> pin, bool& gone) {
  gone = false;
  core::Result<std::optional<ChunkBody>> got;
  if (k.manifest) {
    auto m = files_.load_manifest(k.hash, small_limit);
    if (m) got = std::optional<ChunkBody>(std::move(*m));
    else if (m.error().not_found()) got = std::nullopt;
    else got = std::unexpected(std::move(m.error()));
  } else {
    got = files_.load_chunk(k.hash, small_limit, wait);
  }
  if (got && *got) {
    std::uint64_t size = 0;
    if (auto* file = std::get_if<os::VerifiedFile>(&**got)) {
      size = file->size();
      file->keep(std::move(pin));
    } else {
      size = std::get<std::string>(**got).size();
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    bytes_served_.fetch_add(size, std::memory_order_relaxed);
    return got;
  }
  if (!got && !got.error().corrupt) return got;
  // Damaged, or gone from under us: dropped, and fetched again by the caller.
  if (!got && wait == DiskWait::never) return std::unexpected(core::Error{EAGAIN, "would wait", false});
  gone = true;
  pin.reset();
  std::lock_guard lock(mu_);
  if (Entry* e = entry_of(k, gen); e != nullptr && e->state == State::present) {
    // Under the lock, so no fill of the same object renames a good file in first. Rare.
    if (!got) ::unlink(path_of(k).c_str());
    erase(entries_.find(k));
  }
  return std::nullopt;
}

CachedStore::Source CachedStore::fetch_from_store(const Key& k) {
  return [this, k](const std::function<bool(std::optional<std::uint64_t>)>& start,
                   const std::function<bool(std::string_view)>& part) {
    return store_->stream(k.manifest ? db::ObjectKind::manifest : db::ObjectKind::chunk, k.hash, start, part);
  };
}

core::Result<std::optional<ChunkBody>> CachedStore::fill(const Key& k, std::uint64_t gen, const Source& source,
                                                         std::uint64_t small_limit, bool serve) {
  std::unique_lock lock(mu_, std::defer_lock);
  Entry& entry = *[&] {
    std::lock_guard held(mu_);
    return entry_of(k, gen);
  }();
  // Ends the fill for everyone waiting on it; the entry goes unless it was kept. A kept file
  // owes every waiter, and a serving caller, a pin: no eviction between here and their open.
  auto end_fill = [&](std::optional<core::Error> error, bool kept, std::uint64_t size) {
    std::shared_ptr<void> pin;
    std::lock_guard held(mu_);
    entry.fill->done = true;
    entry.fill->kept = kept;
    entry.fill->error = std::move(error);
    if (kept) {
      // The written length decides, should the store's announced one have been wrong.
      bytes_ = bytes_ - entry.size + size;
      entry.size = size;
      entry.pins += entry.fill->waiters + (serve ? 1 : 0);
      entry.state = State::present;
      entry.fill.reset();
      uses_.splice(uses_.end(), uses_, entry.use);
      if (serve) pin = pin_token(k, gen);
    } else {
      erase(entries_.find(k));
    }
    changed_.notify_all();
    return pin;
  };

  const fs::path tmp = disk::LocalStore::temp_path(files_.root());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto e = os_failure("cache " + tmp.string(), errno);
    end_fill(e, false, 0);
    return std::unexpected(std::move(e));
  }
  os::VerifiedFile file(fd, 0);  // closes it
  core::Blake3 hasher;
  std::uint64_t written = 0;
  bool keep = false;
  std::optional<core::Error> write_failed;
  std::function<bool(std::optional<std::uint64_t>)> start = [&](std::optional<std::uint64_t> length) {
    // Also the start of a retried GET: from nothing again.
    if (::ftruncate(fd, 0) != 0) {
      write_failed = os_failure("cache " + tmp.string(), errno);
      return false;
    }
    hasher = core::Blake3();
    written = 0;
    lock.lock();
    bytes_ -= entry.size;
    entry.size = 0;
    keep = length && make_room(lock, *length);
    if (keep) entry.size = *length;
    lock.unlock();
    return true;
  };
  std::function<bool(std::string_view)> part = [&](std::string_view piece) {
    hasher.update(piece);
    if (!write_at(fd, piece, written)) {
      write_failed = os_failure("cache " + tmp.string(), errno);
      return false;
    }
    written += piece.size();
    return true;
  };
  auto got = source(start, part);
  std::optional<core::Error> failed;
  if (write_failed) failed = std::move(write_failed);
  else if (!got) failed = std::move(got.error());
  else if (core::ChunkHash::from_digest(hasher.finalize()) != k.hash)
    failed = core::corrupt_error((k.manifest ? "corrupt manifest " : "corrupt chunk object ") +
                                 store_->where(store_->key_of(k.manifest ? db::ObjectKind::manifest : db::ObjectKind::chunk, k.hash)));
  if (failed) {
    ::unlink(tmp.c_str());
    end_fill(failed, false, 0);
    return std::unexpected(std::move(*failed));
  }
  if (keep) {
    std::error_code ec;
    fs::create_directories(path_of(k).parent_path(), ec);
    keep = ::rename(tmp.c_str(), path_of(k).c_str()) == 0;
  }
  if (!keep) {
    // No room (or no place): sent from the temporary file, which nobody else can see.
    ::unlink(tmp.c_str());
    end_fill(std::nullopt, false, 0);
    if (!serve) return std::nullopt;
    return std::optional<ChunkBody>(os::VerifiedFile(file.release(), written));
  }
  fills_.fetch_add(1, std::memory_order_relaxed);
  auto pin = end_fill(std::nullopt, true, written);
  if (!serve) return std::nullopt;
  // This caller is sent the file it has just written and hashed on the way in (now the cache
  // file, renamed): hashing it again would only cost a second pass. Waiters verify their own.
  bytes_served_.fetch_add(written, std::memory_order_relaxed);
  if (written <= small_limit) {
    std::string bytes(static_cast<std::size_t>(written), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(file.fd(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(os_failure("cache " + path_of(k).string(), n < 0 ? errno : EIO));
      got += static_cast<std::size_t>(n);
    }
    return std::optional<ChunkBody>(std::move(bytes));
  }
  os::VerifiedFile sent(file.release(), written);
  sent.keep(std::move(pin));
  return std::optional<ChunkBody>(std::move(sent));
}

core::Result<std::optional<ChunkBody>> CachedStore::load(const Key& k, std::uint64_t small_limit, DiskWait wait) {
  for (int round = 0; round < kRounds; ++round) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second.state == State::present) {
      Entry& e = it->second;
      ++e.pins;
      uses_.splice(uses_.end(), uses_, e.use);
      const std::uint64_t gen = e.gen;
      auto pin = pin_token(k, gen);
      lock.unlock();
      bool gone = false;
      auto body = open_pinned(k, gen, small_limit, wait, std::move(pin), gone);
      if (!gone) return body;
      continue;
    }
    // Waiting for a fill or an eviction, or filling, waits for the disk and the network.
    if (wait == DiskWait::never) return std::unexpected(core::Error{EAGAIN, "would wait", false});
    if (it != entries_.end() && it->second.state == State::evicting) {
      changed_.wait(lock, [&] {
        auto now = entries_.find(k);
        return now == entries_.end() || now->second.state != State::evicting;
      });
      continue;
    }
    if (it != entries_.end()) {
      // Filling: one fetch for everyone who asks meanwhile.
      std::shared_ptr<Fill> f = it->second.fill;
      const std::uint64_t gen = it->second.gen;
      ++f->waiters;
      changed_.wait(lock, [&] { return f->done; });
      if (f->error) {
        if (f->error->not_found()) return std::nullopt;
        return std::unexpected(*f->error);
      }
      if (!f->kept) continue;
      auto pin = pin_token(k, gen);  // counted for us when the fill was kept
      lock.unlock();
      bool gone = false;
      auto body = open_pinned(k, gen, small_limit, wait, std::move(pin), gone);
      if (!gone) return body;
      continue;
    }
    Entry e;
    e.fill = std::make_shared<Fill>();
    e.gen = next_gen_++;
    e.use = uses_.insert(uses_.end(), k);
    const std::uint64_t gen = e.gen;
    entries_.emplace(k, std::move(e));
    lock.unlock();
    misses_.fetch_add(1, std::memory_order_relaxed);
    auto body = fill(k, gen, fetch_from_store(k), small_limit, true);
    if (!body && body.error().not_found()) return std::nullopt;
    return body;
  }
  // The file keeps being taken away: the store's bytes, held in memory as without a cache.
  if (k.manifest) {
    auto m = store_->load_manifest(k.hash, small_limit);
    if (!m) {
      if (m.error().not_found()) return std::nullopt;
      return std::unexpected(std::move(m.error()));
    }
    return std::optional<ChunkBody>(std::move(*m));
  }
  return store_->load_chunk(k.hash, small_limit, DiskWait::allowed);
}

core::Result<std::optional<ChunkBody>> CachedStore::load_chunk(const core::ChunkHash& hash, std::uint64_t small_limit,
                                                               DiskWait wait) {
  return load(Key{false, hash}, small_limit, wait);
}

core::Result<ChunkBody> CachedStore::load_manifest(const core::ChunkHash& id, std::uint64_t small_limit) {
  auto body = load(Key{true, id}, small_limit, DiskWait::allowed);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!*body) return std::unexpected(missing(true, id));
  return std::move(**body);
}

std::unique_ptr<ChunkUpload> CachedStore::upload(const core::ChunkHash& hash, std::optional<std::uint64_t>) {
  return std::make_unique<CachedUpload>(*this, hash);
}

core::Result<void> CachedStore::put_manifest(const core::ChunkHash& id, std::string_view bytes) {
  if (auto stored = store_->put_manifest(id, bytes); !stored) return stored;
  admit(db::ObjectKind::manifest, id, bytes);
  return {};
}

void CachedStore::admit(db::ObjectKind kind, const core::ChunkHash& hash, std::string_view bytes) {
  const Key k{kind == db::ObjectKind::manifest, hash};
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(k); it != entries_.end()) {
      if (it->second.state == State::present) uses_.splice(uses_.end(), uses_, it->second.use);
      return;
    }
    Entry e;
    e.fill = std::make_shared<Fill>();
    e.gen = gen = next_gen_++;
    e.use = uses_.insert(uses_.end(), k);
    entries_.emplace(k, std::move(e));
  }
  Source from_bytes = [bytes](const std::function<bool(std::optional<std::uint64_t>)>& start,
                              const std::function<bool(std::string_view)>& part) -> core::Result<void> {
    if (!start(bytes.size()) || (!bytes.empty() && !part(bytes)))
      return std::unexpected(core::Error{ECANCELED, "writing to the cache stopped", false});
    return {};
  };
  (void)fill(k, gen, from_bytes, 0, false);
}

}  // namespace server
