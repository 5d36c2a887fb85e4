#include "server/scrub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/format.hpp"
#include "core/manifest.hpp"
#include "server/activity/texts.hpp"
#include "server/db/builds.hpp"
#include "server/db/events.hpp"
#include "server/db/gc.hpp"
#include "server/db/store_count.hpp"
#include "server/db/streams.hpp"

namespace scrub {

namespace {

namespace fs = std::filesystem;

// Each reader's buffer: small enough to stay in the processor's cache, large enough that
// system calls cost little next to hashing (see core/store.cpp's hash_file).
constexpr std::size_t kPiece = 256 * 1024;

// How long a full bucket lets the readers run at full speed.
constexpr double kBurstSeconds = 0.1;

// What reading one object found.
struct Read {
  enum class Outcome { whole, vanished, failed };
  Outcome outcome = Outcome::whole;
  int err = 0;
  std::uint64_t bytes = 0;
  core::ChunkHash hash;  // of the bytes, when read whole
};

// Reads the file at path to its end through buf, hashing every byte and passing each piece
// to on_piece (when given). A file that is gone has vanished: a sweep took it meanwhile.
Read read_object(const fs::path& path, Limiter& limit, std::span<char> buf,
                 const std::function<void(std::string_view)>& on_piece) {
  Read r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    r.outcome = r.err == ENOENT || r.err == ENOTDIR ? Read::Outcome::vanished : Read::Outcome::failed;
    return r;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  core::Blake3 hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      r.outcome = Read::Outcome::failed;
      break;
    }
    if (n == 0) break;
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    hasher.update(piece);
    if (on_piece) on_piece(piece);
    r.bytes += piece.size();
    limit.spend(piece.size());
  }
  ::close(fd);
  if (r.outcome == Read::Outcome::whole) r.hash = core::ChunkHash::from_digest(hasher.finalize());
  return r;
}

// A manifest read whole: it is sound when it hashes to its id and decodes.
struct ManifestRead {
  Read read;
  bool sound = false;
};

ManifestRead read_manifest(const server::disk::LocalStore& store, const core::ChunkHash& id, Limiter& limit,
                           std::span<char> buf, const std::function<void(const core::ChunkRef&)>& on_ref) {
  core::ChunkStream stream;
  bool decodes = true;
  ManifestRead m;
  m.read = read_object(store.manifest_path(id), limit, buf, [&](std::string_view piece) {
    if (decodes) decodes = stream.feed_refs(piece, on_ref).has_value();
  });
  m.sound = m.read.outcome == Read::Outcome::whole && m.read.hash == id && decodes && stream.finish();
  return m;
}

// Runs work(i, buffer) for every i below n on up to `threads` threads (the caller's among
// them), each reading through a buffer of its own. The first exception stops the others
// taking more work and is rethrown here.
void for_each_parallel(std::size_t n, unsigned threads,
                       const std::function<void(std::size_t, std::span<char>)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;
  auto worker = [&] {
    try {
      std::unique_ptr<char[]> buf(new char[kPiece]);
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i, std::span<char>(buf.get(), kPiece));
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failed) failed = std::current_exception();
      next.store(n);
    }
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < std::min<std::size_t>(threads, n); ++t) others.emplace_back(worker);
    worker();
  }
  if (failed) std::rethrow_exception(failed);
}

template <class T>
core::Result<T> from_db(db::Result<T> r) {
  if (!r) return std::unexpected(core::other_error(std::move(r.error().message)));
  return std::move(*r);
}

// Every registered build, newest first.
db::Result<std::vector<core::BuildInfo>> all_builds(db::Connection& c) {
  return db::list_builds(c, core::BuildFilter{.limit = std::numeric_limits<std::uint32_t>::max()});
}

core::Result<db::IdSet> registered_ids(db::Pool& db) {
  auto builds = from_db(db.with(all_builds));
  if (!builds) return std::unexpected(std::move(builds.error()));
  db::IdSet ids;
  for (const auto& b : *builds) ids.insert(b.id);
  return ids;
}

bool sort_less(const server::disk::ChunkEntry& a, const server::disk::ChunkEntry& b) {
  return core::sort_key(a.hash) < core::sort_key(b.hash);
}

// What the walk of the chunk objects found of one.
enum class State : std::uint8_t { sound, damaged, vanished, unreadable };
struct ChunkState {
  State state = State::sound;
  std::uint64_t bytes = 0;
  int err = 0;
};

// A damaged chunk that registered builds reference: which, and the longest length they give.
struct Touch {
  std::uint64_t expected = 0;
  db::IdSet builds;
};

std::string_view damage_word(Damage d) {
  switch (d) {
    case Damage::corrupt: return "corrupt";
    case Damage::truncated: return "truncated";
    case Damage::missing: return "missing";
    case Damage::unreadable: return "unreadable";
  }
  return "damaged";
}

// The damage of a chunk whose bytes do not hash to its name: truncated when it is empty or
// shorter than a registered build's manifest says (expected 0: none names it), else corrupt.
Damage classify(std::uint64_t size, std::uint64_t expected) {
  return size == 0 || size < expected ? Damage::truncated : Damage::corrupt;
}

std::string_view kind_word(Kind k) { return k == Kind::chunk ? "chunk" : "manifest"; }

std::string describe(const Finding& f) {
  std::string line = std::string(damage_word(f.damage)) + " " + std::string(kind_word(f.kind)) + " " + f.hash.to_hex();
  if (f.damage == Damage::truncated)
    line += f.size == 0 ? " (empty)" : " (" + core::fmt_bytes(f.size) + " of " + core::fmt_bytes(f.expected) + ")";
  if (f.damage == Damage::unreadable) line += ": " + f.error;
  return line;
}

Finding finding(Damage damage, Kind kind, const core::ChunkHash& hash, std::uint64_t size = 0,
                std::uint64_t expected = 0, std::string error = {}) {
  return Finding{damage, kind, hash, size, expected, std::move(error)};
}

// The findings the walk left to decide once everything was read.
struct Walk {
  std::vector<Finding> findings;
  db::IdSet affected;
  // Missing chunks and the builds that need them; dropped when none of those is still registered.
  std::unordered_map<core::ChunkHash, db::IdSet> missing;
};

// Removes a damaged object after reading it again: a push may have replaced it meanwhile
// (a sweep, then a fresh upload). Returns what happened, as a report line when it stays.
std::optional<std::string> remove_if_still_damaged(const server::disk::LocalStore& store, const Finding& f,
                                                   Limiter& limit, std::span<char> buf, bool& removed) {
  removed = false;
  const fs::path path = f.kind == Kind::chunk ? store.chunk_path(f.hash) : store.manifest_path(f.hash);
  Read read;
  bool sound = false;
  if (f.kind == Kind::chunk) {
    read = read_object(path, limit, buf, nullptr);
    sound = read.hash == f.hash;
  } else {
    auto m = read_manifest(store, f.hash, limit, buf, [](const core::ChunkRef&) {});
    read = m.read;
    sound = m.sound;
  }
  const std::string what = std::string(kind_word(f.kind)) + " " + f.hash.to_hex();
  if (read.outcome == Read::Outcome::vanished) return std::nullopt;
  if (read.outcome == Read::Outcome::failed) return "kept " + what + ": " + core::system_error_text(read.err);
  if (sound) return "kept " + what + ": sound when read again";
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "kept " + what + ": removing it: " + core::system_error_text(errno);
  }
  removed = true;
  return std::nullopt;
}

core::Result<Report> run_checked(const server::disk::LocalStore& store, db::Pool& db, const Options& opts) {
  Limiter limit(opts.rate * kMegabyte);
  const unsigned threads = opts.workers != 0 ? opts.workers : std::max(1u, std::thread::hardware_concurrency());

  // What is registered as the walk begins; builds registered later are not judged.
  auto registered = registered_ids(db);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // The count as the walk begins: what servers add meanwhile is kept when a repair corrects it.
  std::optional<std::optional<db::StoreCount>> counted;
  if (opts.repair)
    if (auto c = db.with([](db::Connection& c) { return db::store_count(c); })) counted = *c;

  auto objects = store.chunks();
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto manifests = store.manifests();
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  std::sort(objects->begin(), objects->end(), sort_less);

  Report report;
  std::atomic<std::uint64_t> chunks_read{0}, chunk_bytes{0}, manifests_read{0};

  // Every chunk object, whole.
  std::vector<ChunkState> states(objects->size());
  for_each_parallel(objects->size(), threads, [&](std::size_t i, std::span<char> buf) {
    const server::disk::ChunkEntry& e = (*objects)[i];
    const Read r = read_object(store.chunk_path(e.hash), limit, buf, nullptr);
    ChunkState& s = states[i];
    s.bytes = r.bytes;
    s.err = r.err;
    if (r.outcome == Read::Outcome::vanished) {
      s.state = State::vanished;
    } else if (r.outcome == Read::Outcome::failed) {
      s.state = State::unreadable;
    } else {
      chunks_read.fetch_add(1);
      chunk_bytes.fetch_add(r.bytes);
      s.state = r.hash == e.hash ? State::sound : State::damaged;
    }
  });

  // Where a referenced chunk was found; present and damaged are what the manifests ask.
  auto find = [&](const core::ChunkHash& h) -> std::pair<bool, std::optional<std::size_t>> {
    const server::disk::ChunkEntry key{h, 0, {}};
    auto [lo, hi] = std::equal_range(objects->begin(), objects->end(), key, sort_less);
    for (auto it = lo; it != hi; ++it) {
      const auto i = static_cast<std::size_t>(it - objects->begin());
      if (states[i].state == State::vanished) continue;
      if (states[i].state == State::sound) return {true, std::nullopt};
      return {true, i};
    }
    return {false, std::nullopt};
  };

  // Every manifest, whole; those of registered builds also for the chunks they reference.
  std::mutex mu;
  Walk walk;
  std::unordered_map<std::size_t, Touch> touched;
  for_each_parallel(manifests->size(), threads, [&](std::size_t i, std::span<char> buf) {
    const core::ChunkHash id = (*manifests)[i].hash;
    const bool live = registered->contains(id);
    // Kept aside until the manifest proves sound: a damaged one's references mean nothing.
    std::vector<std::pair<std::size_t, std::uint32_t>> hits;
    std::vector<core::ChunkHash> absent;
    auto m = read_manifest(store, id, limit, buf, [&](const core::ChunkRef& ref) {
      if (!live) return;
      auto [present, damaged] = find(ref.hash);
      if (!present) absent.push_back(ref.hash);
      else if (damaged) hits.emplace_back(*damaged, ref.len);
    });
    if (m.read.outcome == Read::Outcome::vanished && !live) return;
    std::lock_guard lock(mu);
    if (m.read.outcome == Read::Outcome::vanished) {
      walk.findings.push_back(finding(Damage::missing, Kind::manifest, id));
    } else if (m.read.outcome == Read::Outcome::failed) {
      walk.findings.push_back(
          finding(Damage::unreadable, Kind::manifest, id, m.read.bytes, 0, core::system_error_text(m.read.err)));
    } else if (!m.sound) {
      manifests_read.fetch_add(1);
      walk.findings.push_back(finding(Damage::corrupt, Kind::manifest, id, m.read.bytes));
    } else {
      manifests_read.fetch_add(1);
      for (const auto& [index, len] : hits) {
        Touch& t = touched[index];
        t.expected = std::max<std::uint64_t>(t.expected, len);
        t.builds.insert(id);
      }
      for (const auto& h : absent) walk.missing[h].insert(id);
      return;
    }
    if (live) walk.affected.insert(id);
  });

  // Registered builds with no manifest file at all.
  {
    db::IdSet listed;
    for (const auto& m : *manifests) listed.insert(m.hash);
    for (const auto& id : *registered)
      if (!listed.contains(id)) {
        walk.findings.push_back(finding(Damage::missing, Kind::manifest, id));
        walk.affected.insert(id);
      }
  }

  // The damaged chunk objects, classified now that the manifests said how long they are.
  std::vector<Finding> chunk_findings;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    const ChunkState& s = states[i];
    if (s.state != State::damaged && s.state != State::unreadable) continue;
    const auto t = touched.find(i);
    if (t != touched.end()) walk.affected.insert(t->second.builds.begin(), t->second.builds.end());
    if (s.state == State::unreadable) {
      chunk_findings.push_back(
          finding(Damage::unreadable, Kind::chunk, (*objects)[i].hash, s.bytes, 0, core::system_error_text(s.err)));
      continue;
    }
    const std::uint64_t expected = t != touched.end() ? t->second.expected : 0;
    chunk_findings.push_back(finding(classify(s.bytes, expected), Kind::chunk, (*objects)[i].hash, s.bytes, expected));
  }

  // Judged against the registry as it is now: a build a sweep removed meanwhile took its
  // manifest and chunks with it, and is no finding.
  auto now = from_db(db.with(all_builds));
  if (!now) return std::unexpected(std::move(now.error()));
  db::IdSet still;
  for (const auto& b : *now) still.insert(b.id);
  for (const auto& [hash, builds] : walk.missing) {
    const bool needed = std::any_of(builds.begin(), builds.end(), [&](const auto& id) { return still.contains(id); });
    // Stored since it was missed (a push healing it) is no finding either.
    if (!needed || store.has_chunk(hash)) continue;
    chunk_findings.push_back(finding(Damage::missing, Kind::chunk, hash));
    walk.affected.insert(builds.begin(), builds.end());
  }
  std::erase_if(walk.findings, [&](const Finding& f) { return f.damage == Damage::missing && !still.contains(f.hash); });

  auto by_hash = [](const Finding& a, const Finding& b) { return core::sort_key(a.hash) < core::sort_key(b.hash); };
  std::sort(chunk_findings.begin(), chunk_findings.end(), by_hash);
  std::sort(walk.findings.begin(), walk.findings.end(), by_hash);
  report.findings = std::move(chunk_findings);
  report.findings.insert(report.findings.end(), walk.findings.begin(), walk.findings.end());
  for (auto& b : *now)
    if (walk.affected.contains(b.id)) report.builds.push_back(std::move(b));
  // Builds registered within one second have no order of their own.
  std::stable_sort(report.builds.begin(), report.builds.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : core::sort_key(a.id) < core::sort_key(b.id);
  });
  if (!report.builds.empty()) {
    auto streams = from_db(db.with([](db::Connection& c) { return db::list_streams(c, std::nullopt); }));
    if (!streams) return std::unexpected(std::move(streams.error()));
    for (auto& s : *streams)
      if (walk.affected.contains(s.build_id)) report.streams.push_back(std::move(s));
  }
  report.chunks = chunks_read.load();
  report.chunk_bytes = chunk_bytes.load();
  report.manifests = manifests_read.load();
  if (!opts.repair) return report;

  // Repair. Flagged first: a build stops being offered before its objects go.
  if (!report.builds.empty()) {
    auto flagged = from_db(db.with([&](db::Connection& c) -> db::Result<std::vector<core::ChunkHash>> {
      std::vector<core::ChunkHash> out;
      for (const auto& b : report.builds) {
        auto done = db::flag_build(c, b.id, true, std::nullopt, std::nullopt);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) out.push_back(b.id);
      }
      return out;
    }));
    if (!flagged) return std::unexpected(std::move(flagged.error()));
    report.flagged = std::move(*flagged);
  }
  std::unordered_set<core::ChunkHash> removed_chunks;
  std::uint64_t removed_bytes = 0;
  {
    std::unique_ptr<char[]> buf(new char[kPiece]);
    for (const auto& f : report.findings) {
      const bool removable = f.damage == Damage::corrupt || (f.kind == Kind::chunk && f.damage == Damage::truncated);
      if (!removable) continue;
      bool removed = false;
      if (auto kept = remove_if_still_damaged(store, f, limit, std::span<char>(buf.get(), kPiece), removed))
        report.kept.push_back(std::move(*kept));
      if (!removed) continue;
      report.removed.push_back(f);
      removed_bytes += f.size;
      if (f.kind == Kind::chunk) removed_chunks.insert(f.hash);
    }
  }
  // What the walk found and left; the event and the count are records, not the repair, so a
  // failure to write them fails nothing (the next sweep corrects the count again).
  db::StoreCount walked;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    if (states[i].state == State::vanished || removed_chunks.contains((*objects)[i].hash)) continue;
    ++walked.chunks;
    walked.bytes += static_cast<std::int64_t>((*objects)[i].size);
  }
  db.with([&](db::Connection& c) {
    if (!report.sound())
      (void)db::add_event(c, "server", server::kActScrub, std::nullopt,
                          server::scrub_detail(report.removed.size(), removed_bytes, report.flagged.size()));
    if (counted) (void)db::correct_store_count(c, walked, *counted);
  });
  return report;
}

}  // namespace

std::optional<double> parse_rate(std::string_view text) {
  const std::size_t dot = text.find('.');
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (dot == std::string_view::npos ? !digits(text) : !digits(text.substr(0, dot)) || !digits(text.substr(dot + 1)))
    return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

TokenBucket::TokenBucket(double bytes_per_sec, double burst, Clock::time_point now)
    : rate_(bytes_per_sec), burst_(burst), tokens_(burst), last_(now) {}

TokenBucket::Clock::duration TokenBucket::take(std::uint64_t n, Clock::time_point now) {
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

Limiter::Limiter(double bytes_per_sec) {
  if (bytes_per_sec > 0)
    bucket_.emplace(bytes_per_sec, std::max(bytes_per_sec * kBurstSeconds, static_cast<double>(kPiece)),
                    TokenBucket::Clock::now());
}

void Limiter::spend(std::uint64_t n) {
  if (!bucket_) return;
  TokenBucket::Clock::duration wait;
  {
    std::lock_guard lock(mu_);
    wait = bucket_->take(n, TokenBucket::Clock::now());
  }
  // Slept outside the lock: the others reserve their share meanwhile and wait their turn.
  if (wait > TokenBucket::Clock::duration::zero()) std::this_thread::sleep_for(wait);
}

core::Result<Report> run(const server::disk::LocalStore& store, db::Pool& db, const Options& opts) {
  try {
    return run_checked(store, db, opts);
  } catch (const std::exception& e) {
    return std::unexpected(core::other_error(std::string("scrub failed: ") + e.what()));
  }
}

std::vector<std::string> report_lines(const Report& r) {
  std::vector<std::string> out;
  std::uint64_t corrupt = 0, truncated = 0, missing = 0, unreadable = 0;
  for (const auto& f : r.findings) {
    out.push_back(describe(f));
    switch (f.damage) {
      case Damage::corrupt: ++corrupt; break;
      case Damage::truncated: ++truncated; break;
      case Damage::missing: ++missing; break;
      case Damage::unreadable: ++unreadable; break;
    }
  }
  for (const auto& b : r.builds)
    out.push_back("affected build " + b.id.to_hex() + ": " + b.game + "/" + b.platform + " " +
                  server::push_label(b.version));
  for (const auto& s : r.streams) out.push_back("affected stream " + s.game + "/" + s.name + "/" + s.platform);
  for (const auto& f : r.removed) out.push_back("removed " + std::string(kind_word(f.kind)) + " " + f.hash.to_hex());
  out.insert(out.end(), r.kept.begin(), r.kept.end());
  for (const auto& id : r.flagged) out.push_back("flagged build " + id.to_hex() + " broken");
  std::string summary = "scrubbed " + std::to_string(r.chunks) + " chunks (" + core::fmt_bytes(r.chunk_bytes) +
                        ") and " + std::to_string(r.manifests) + " manifests: " + std::to_string(corrupt) +
                        " corrupt, " + std::to_string(truncated) + " truncated, " + std::to_string(missing) +
                        " missing";
  if (unreadable != 0) summary += ", " + std::to_string(unreadable) + " unreadable";
  summary += "; " + std::to_string(r.builds.size()) + " builds and " + std::to_string(r.streams.size()) +
             " streams affected";
  out.push_back(std::move(summary));
  return out;
}

}  // namespace scrub
