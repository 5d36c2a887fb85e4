/*
 * Brings the bucket and the presence index back into agreement. reconcile takes listed_at from the
 * database clock, lists the 256 chunk prefixes and the manifest prefix in parallel, and parses
 * each key into a hash. It then runs reconcile_kind for chunks and then for manifests. Objects
 * with no row are adopted through S3Store::adopt on the same thread count. Stored rows untouched
 * since listed_at and absent from the listing are flagged missing. Every count and hash lands in
 * one ReconcileReport, which reconcile_lines turns into output lines.
 */
#include "server/content/reconcile.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/format.hpp"
#include "server/content/parallel.hpp"

namespace server {

namespace {

// The store's clock may run ahead of the database's: an adopted object counts as this much
// younger than its LastModified says.
constexpr std::int64_t kClockMargin = 3600;

// One listed object. last_modified is compared with database times when a lease is derived, so it
// must be in the same seconds as listed_at.
struct Listed {
  core::ChunkHash hash;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;
};

using Kind = db::ObjectKind;

// The hash a key names under `under` (".../objects/" with "ab/<30 hex>" after it, or
// ".../manifests/" with "<32 hex>"), if it names one.
std::optional<core::ChunkHash> hash_of(std::string_view key, std::string_view under, bool split) {
  // Worked example: with under "p/objects/", the key "p/objects/ab/" followed by 30 hex digits
  // leaves a rest of 33 characters. rest[2] is '/', and hex becomes "ab" plus the 30 digits, 32 in
  // all. A manifest key's rest must be exactly 32 characters.
  if (!key.starts_with(under)) return std::nullopt;
  std::string_view rest = key.substr(under.size());
  std::string hex;
  if (split) {
    if (rest.size() != 33 || rest[2] != '/') return std::nullopt;
    hex = std::string(rest.substr(0, 2)) + std::string(rest.substr(3));
  } else {
    if (rest.size() != 32) return std::nullopt;
    hex = std::string(rest);
  }
  // Only the form the store writes: lower-case hex.
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  // A key that passes the shape checks but fails parse still yields nullopt, and the lister counts
  // it among other_keys.
  auto h = core::ChunkHash::parse(hex);
  if (!h) return std::nullopt;
  return *h;
}

// Orders the same way row_less does, on core::sort_key of the hash. This lets probes built from
// index rows search the sorted listing.
bool by_key(const Listed& a, const Listed& b) { return core::sort_key(a.hash) < core::sort_key(b.hash); }

// Matches one kind's listing with its rows: adopts what has none, flags stored rows whose
// object is missing.
core::Result<void> reconcile_kind(S3Store& store, Kind kind, std::vector<Listed>& listed, std::int64_t listed_at,
                                  unsigned threads, ReconcileReport& report) {
  // Sorted in place so the binary_search for each stored row below works.
  std::sort(listed.begin(), listed.end(), by_key);
  std::vector<db::IndexRow> rows;
  // All rows of the kind are read in one pass through the callback. A database failure becomes an
  // other_error carrying its message.
  auto read = store.db().with([&](db::Connection& c) {
    return db::index_rows(c, kind, [&](const db::IndexRow& r) { rows.push_back(r); });
  });
  if (!read) return std::unexpected(core::other_error(read.error().message));
  auto row_less = [](const db::IndexRow& a, const db::IndexRow& b) { return core::sort_key(a.hash) < core::sort_key(b.hash); };
  std::sort(rows.begin(), rows.end(), row_less);

  std::vector<Listed> unknown;
  for (const Listed& l : listed) {
    // Only the hash of the probe matters, since row_less compares nothing else.
    const db::IndexRow probe{l.hash, 0, 0, 0};
    if (!std::binary_search(rows.begin(), rows.end(), probe, row_less)) unknown.push_back(l);
  }
  std::mutex mu;
  auto adopted = in_parallel(unknown.size(), threads, [&](std::size_t i) -> core::Result<void> {
    const Listed& l = unknown[i];
    // Worked example: with listed_at 10000, an object modified at 9000 gets min(10000, 12600) =
    // 10000, and one modified at 5000 gets 8600. No adopted lease is ever later than the start of
    // the listing.
    const std::int64_t lease = std::min(listed_at, l.last_modified + kClockMargin);
    auto took = store.adopt(kind, l.hash, static_cast<std::int64_t>(l.size), lease);
    if (!took) return std::unexpected(std::move(took.error()));
    std::lock_guard lock(mu);
    // The known and vanished outcomes count nowhere. Only adopted and damaged change the report,
    // under mu because items run on several threads.
    if (*took == S3Store::Adoption::adopted) ++(kind == Kind::chunk ? report.adopted_chunks : report.adopted_manifests);
    if (*took == S3Store::Adoption::damaged) report.damaged.emplace_back(kind, l.hash);
    return {};
  });
  // A failed adoption returns before the missing pass, so nothing is flagged on that run.
  if (!adopted) return adopted;

  // Only rows marked stored can be flagged; pending rows are left alone.
  for (const db::IndexRow& r : rows) {
    // Touched since the listing began: it may have been stored after its prefix was listed.
    if (r.state != db::kStateStored || r.touched_at >= listed_at) continue;
    if (std::binary_search(listed.begin(), listed.end(), Listed{r.hash, 0, 0}, by_key)) continue;
    // The hash is reported only when flag_missing answers true.
    auto flagged = store.db().with([&](db::Connection& c) { return db::flag_missing(c, kind, r.hash, listed_at); });
    if (!flagged) return std::unexpected(core::other_error(flagged.error().message));
    if (*flagged) report.missing.emplace_back(kind, r.hash);
  }
  return {};
}

}  // namespace

core::Result<ReconcileReport> reconcile(S3Store& store, unsigned threads) {
  ReconcileReport report;
  report.where = store.describe();
  // A second early, so a row stored in the second the listing began counts as after it.
  auto now = store.db().with([](db::Connection& c) { return db::database_now(c); });
  if (!now) return std::unexpected(core::other_error(now.error().message));
  const std::int64_t listed_at = *now - 1;

  const std::string base = store.client().location().key_prefix();
  const std::string objects = base + "objects/", manifests = base + "manifests/";
  std::vector<std::string> prefixes;
  static constexpr char kHex[] = "0123456789abcdef";
  // Worked example: i = 171 gives kHex[10] and kHex[11], so the prefix is objects + "ab/". Indexes
  // 0 to 255 are the chunk prefixes and index 256 is the manifests.
  for (int i = 0; i < 256; ++i) prefixes.push_back(objects + kHex[i >> 4] + kHex[i & 15] + "/");
  prefixes.push_back(manifests);
  // Each lister writes only found[i] and others[i], so the listing needs no lock.
  std::vector<std::vector<Listed>> found(prefixes.size());
  std::vector<std::uint64_t> others(prefixes.size(), 0);
  auto listing = in_parallel(prefixes.size(), threads, [&](std::size_t i) -> core::Result<void> {
    const bool chunk = i < 256;
    return store.client().list(prefixes[i], [&](const objstore::ObjectInfo& o) {
      auto h = hash_of(o.key, chunk ? objects : manifests, chunk);
      if (h) found[i].push_back({*h, o.size, o.last_modified});
      else ++others[i];
      // Returning true keeps the listing going to the end of the prefix.
      return true;
    });
  });
  if (!listing) return std::unexpected(std::move(listing.error()));

  std::vector<Listed> chunks;
  // Chunk results are concatenated in prefix order; reconcile_kind sorts them.
  for (std::size_t i = 0; i < 256; ++i) chunks.insert(chunks.end(), found[i].begin(), found[i].end());
  for (auto n : others) report.other_keys += n;
  report.chunks = chunks.size();
  for (const auto& c : chunks) report.chunk_bytes += c.size;
  report.manifests = found.back().size();

  // Chunks run before manifests, and a chunk failure skips the manifests altogether.
  if (auto done = reconcile_kind(store, Kind::chunk, chunks, listed_at, threads, report); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = reconcile_kind(store, Kind::manifest, found.back(), listed_at, threads, report); !done)
    return std::unexpected(std::move(done.error()));
  return report;
}

// Builds the summary lines first, then one line per damaged or missing object. The closing note
// appears only when something was flagged.
std::vector<std::string> reconcile_lines(const ReconcileReport& r) {
  auto name = [](Kind k) { return k == Kind::chunk ? "chunk " : "manifest "; };
  std::vector<std::string> lines;
  lines.push_back("listed " + std::to_string(r.chunks) + " chunk objects (" + core::fmt_bytes(r.chunk_bytes) + ") and " +
                  std::to_string(r.manifests) + " manifests in " + r.where);
  if (r.other_keys != 0) lines.push_back("skipped " + std::to_string(r.other_keys) + " keys that name no object");
  lines.push_back("adopted " + std::to_string(r.adopted_chunks) + " chunk objects and " +
                  std::to_string(r.adopted_manifests) + " manifests the index did not know");
  for (const auto& [kind, hash] : r.damaged)
    lines.push_back("damaged: " + std::string(name(kind)) + hash.to_hex() + " (removed; a push of it stores it again)");
  for (const auto& [kind, hash] : r.missing) lines.push_back("missing: " + std::string(name(kind)) + hash.to_hex());
  if (!r.missing.empty())
    lines.push_back("flagged " + std::to_string(r.missing.size()) +
                    " objects missing: /have reports them missing, so the next push uploads them again");
  return lines;
}

}  // namespace server
