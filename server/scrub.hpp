#pragma once
// The scrub: reads every chunk object and manifest of the store and checks its bytes against
// its name, checks that every registered build's manifest and chunks are there, and names
// what is damaged and which builds and streams that hurts. With repair it removes the damaged
// objects (so /have reports them missing and the next push heals them) and flags the builds
// broken.
//
// Thread safety: run uses its own worker threads and the store without locks (see
// server/content/local_files.hpp), so it may run beside a server and a sweep: objects never
// change once renamed into place, one that vanishes while the scrub runs is no finding, and
// nothing in tmp/ is touched. Damage is re-checked before anything is removed.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api.hpp"
#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "server/content/local_files.hpp"
#include "server/db/pool.hpp"

namespace scrub {

// Bytes per MB of --rate.
inline constexpr double kMegabyte = 1'000'000.0;
// Rate when none is given, in MB/s.
inline constexpr double kDefaultRate = 200.0;

// Returns the rate in MB/s written as a plain non-negative decimal ("200", "0.5", "0"), or
// nothing for anything else.
std::optional<double> parse_rate(std::string_view text);

// A token bucket over bytes: take() spends and says how long to wait before the spending is
// covered. Debt is allowed, so a take larger than the bucket still goes through. Not
// thread-safe; Limiter shares one between threads.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts full: burst bytes may go at once.
  TokenBucket(double bytes_per_sec, double burst, Clock::time_point now);
  // Spends n bytes at now; returns the wait until the bucket is out of debt again (zero when
  // it never went into debt).
  Clock::duration take(std::uint64_t n, Clock::time_point now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// Holds the threads that read the store to bytes_per_sec between them; 0 means no limit.
// Thread-safe.
class Limiter {
 public:
  explicit Limiter(double bytes_per_sec);
  // Accounts for n bytes just read and sleeps the caller for as long as the rate asks.
  void spend(std::uint64_t n);

 private:
  std::mutex mu_;
  std::optional<TokenBucket> bucket_;
};

enum class Damage {
  corrupt,     // the bytes do not hash to the name (a manifest: or do not decode)
  truncated,   // a chunk shorter than a registered build's manifest says, or empty
  missing,     // referenced by a registered build but not in the store
  unreadable,  // the system would not read it (EIO, EACCES, ...); left in place
};

enum class Kind { chunk, manifest };

// One damaged object.
struct Finding {
  Damage damage = Damage::corrupt;
  Kind kind = Kind::chunk;
  core::ChunkHash hash;
  std::uint64_t size = 0;      // bytes found
  std::uint64_t expected = 0;  // a truncated chunk: what its manifest says (0: not known)
  std::string error;           // unreadable: the system's text
};

struct Options {
  bool repair = false;
  double rate = kDefaultRate;  // MB/s; 0: no limit
  unsigned workers = 0;        // reading threads; 0: one per processor
};

struct Report {
  std::uint64_t chunks = 0;       // chunk objects read whole
  std::uint64_t chunk_bytes = 0;  // their bytes
  std::uint64_t manifests = 0;    // manifests read whole
  std::vector<Finding> findings;  // chunks by hash, then manifests by hash
  std::vector<core::BuildInfo> builds;    // registered builds the findings touch, newest first
  std::vector<core::StreamInfo> streams;  // streams pointing at those builds
  // Repair only.
  std::vector<Finding> removed;               // objects removed
  std::vector<std::string> kept;              // damaged objects left in place, and why
  std::vector<core::ChunkHash> flagged;       // builds flagged broken

  bool sound() const { return findings.empty(); }
};

// Scrubs the store with db for the registry; returns the report, or an error when the store
// cannot be listed or the database fails (code 0 and the database's message).
core::Result<Report> run(const server::disk::LocalStore& store, db::Pool& db, const Options& opts);

// The command's output, one line each without line feeds: the findings, the affected builds
// and streams, what a repair did, and the summary "scrubbed N chunks (SIZE) and M manifests:
// C corrupt, T truncated, X missing; B builds and S streams affected".
std::vector<std::string> report_lines(const Report& r);

}  // namespace scrub
