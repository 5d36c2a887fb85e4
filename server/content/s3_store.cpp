/*
 * Implements S3Store. Chunk uploads buffer in S3Upload and are hash-checked, then passed to
 * store_object, which claims a row, PUTs the object and marks it stored, trying up to three times
 * when a sweep dooms the row in between. Reads go through fetch, which reserves download budget
 * once the client knows the length and verifies the hash before returning bytes. sweep runs
 * collect for manifests and then for chunks: expired unreferenced rows are doomed in batches, then
 * reap deletes doomed keys batch by batch inside a transaction. Adoption and counts work on the
 * same index through db_.
 */
#include "server/content/s3_store.hpp"

#include <algorithm>
#include <cerrno>

#include "core/manifest.hpp"
#include "server/db/public_text.hpp"

namespace server {

namespace {

// Claims retried when a sweep dooms the row between the PUT and its marking.
constexpr int kStoreAttempts = 3;
// Rows doomed or reaped per statement; DeleteObjects takes this many keys at most.
constexpr std::size_t kSweepBatch = objstore::kMaxDeleteKeys;

// A lost database connection reaches clients through the chunk and manifest replies.
core::Error db_error(const db::Error& e) { return core::other_error(db::public_text(e)); }

// Holds the whole body and a running hash. finish refuses a body whose hash differs before any
// database or bucket work.
class S3Upload final : public ChunkUpload {
 public:
  // Nothing reserved up front: the server hands the body over whole (add_all).
  S3Upload(S3Store& store, const core::ChunkHash& hash) : store_(store), hash_(hash) {}
  void add(std::string_view part) override {
    hasher_.update(part);
    body_.append(part);
  }
  // When nothing has arrived yet, the body is moved in without copying; otherwise it is appended
  // like any part.
  void add_all(std::string body) override {
    if (!body_.empty()) return add(body);
    hasher_.update(body);
    body_ = std::move(body);
  }
  core::Result<Outcome> finish() override {
    if (core::ChunkHash::from_digest(hasher_.finalize()) != hash_) return Outcome::mismatch;
    auto stored = store_.store_object(db::ObjectKind::chunk, hash_, body_);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A false from store_object, meaning this call stored nothing, is reported as existed.
    return *stored ? Outcome::created : Outcome::existed;
  }

 private:
  S3Store& store_;
  core::ChunkHash hash_;
  core::Blake3 hasher_;
  std::string body_;
};

}  // namespace

// Worked example: a 2 h grace gives 1800 s, a one-day grace gives 6 h, clamped to 3600 s, and a
// negative grace clamps to 0. duration_cast truncates, so 3 s gives 0 s.
std::chrono::seconds touch_age_for(std::chrono::nanoseconds grace) {
  const auto quarter = std::chrono::duration_cast<std::chrono::seconds>(grace / 4);
  return std::clamp(quarter, std::chrono::seconds(0), std::chrono::seconds(3600));
}

S3Store::S3Store(std::unique_ptr<objstore::S3Client> client, db::Pool& db, S3StoreOptions options)
    : client_(std::move(client)), db_(db), options_(options), downloads_(options.download_budget) {}

std::string S3Store::describe() const {
  const auto& at = client_->location();
  return "s3://" + at.bucket + (at.prefix.empty() ? "" : "/" + at.prefix);
}

std::string S3Store::where(std::string_view key) const { return "s3://" + client_->location().bucket + "/" + std::string(key); }

core::Result<void> S3Store::present(std::span<const core::ChunkHash> hashes, std::vector<bool>& present) {
  auto found = db_.with([&](db::Connection& c) {
    // touch_age goes to the query, which refreshes leases older than it for the hashes it finds.
    return db::stored_objects(c, db::ObjectKind::chunk, hashes, options_.touch_age.count(), present);
  });
  if (!found) return std::unexpected(db_error(found.error()));
  return {};
}

// The length hint is unused: S3Upload holds the whole body in memory.
std::unique_ptr<ChunkUpload> S3Store::upload(const core::ChunkHash& hash, std::optional<std::uint64_t>) {
  return std::make_unique<S3Upload>(*this, hash);
}

core::Result<bool> S3Store::store_object(db::ObjectKind kind, const core::ChunkHash& hash, std::string_view bytes) {
  const auto& at = client_->location();
  const std::string key = kind == db::ObjectKind::chunk ? at.chunk_key(hash) : at.manifest_key(hash);
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    auto claimed = db_.with([&](db::Connection& c) {
      return db::claim_object(c, kind, hash, static_cast<std::int64_t>(bytes.size()));
    });
    if (!claimed) return std::unexpected(db_error(claimed.error()));
    // A true claim ends the call with false, and nothing is PUT.
    if (*claimed) return false;
    // Our row is pending now, so no reap deletes the key from here on: an object found there
    // stays. Correct without the condition too, as the bytes under a key never differ.
    auto put = client_->put(key, bytes, true);
    if (!put) return std::unexpected(std::move(put.error()));
    auto marked = db_.with([&](db::Connection& c) { return db::mark_stored(c, kind, hash); });
    if (!marked) return std::unexpected(db_error(marked.error()));
    // When the row could not be marked, the loop claims and PUTs again.
    if (*marked) return true;
    // A sweep doomed the row between the claim and now: its reap may delete the object.
  }
  return std::unexpected(core::other_error("storing " + where(key) + ": removed by sweeps " +
                                           std::to_string(kStoreAttempts) + " times while being stored"));
}

core::Result<S3Store::Adoption> S3Store::adopt(db::ObjectKind kind, const core::ChunkHash& hash, std::int64_t size,
                                               std::int64_t touched_at) {
  // A false from adopt_object means a row already exists, and nothing is read.
  auto added = db_.with([&](db::Connection& c) { return db::adopt_object(c, kind, hash, size, touched_at); });
  if (!added) return std::unexpected(db_error(added.error()));
  if (!*added) return Adoption::known;
  auto body = fetch(kind, hash);
  if (!body) {
    if (body.error().not_found()) return Adoption::vanished;
    // Errors that are neither not-found nor corrupt, such as the download budget's EAGAIN, are
    // returned, and reconcile stops on them.
    if (!body.error().corrupt) return std::unexpected(std::move(body.error()));
    // Gone, an upload of it writes it anew: a conditional PUT would keep the wrong bytes.
    const auto& at = client_->location();
    const std::string key = kind == db::ObjectKind::chunk ? at.chunk_key(hash) : at.manifest_key(hash);
    auto removed = client_->remove(std::span<const std::string>(&key, 1));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return Adoption::damaged;
  }
  // Marking and setting the lease share one with call, so the lease from touched_at replaces the
  // one the pending row got.
  auto marked = db_.with([&](db::Connection& c) -> db::Result<bool> {
    auto done = db::mark_stored(c, kind, hash);
    // A false from mark_stored passes through, and the outcome becomes vanished.
    if (!done || !*done) return done;
    if (auto kept = db::set_touched(c, kind, hash, touched_at); !kept) return std::unexpected(std::move(kept.error()));
    return true;
  });
  if (!marked) return std::unexpected(db_error(marked.error()));
  // A sweep doomed the row meanwhile: it was past its lease and unused, and goes.
  return *marked ? Adoption::adopted : Adoption::vanished;
}

core::Result<std::string> S3Store::fetch(db::ObjectKind kind, const core::ChunkHash& hash) {
  const bool chunk = kind == db::ObjectKind::chunk;
  const auto& at = client_->location();
  const std::string key = chunk ? at.chunk_key(hash) : at.manifest_key(hash);
  ByteBudget::Lease lease;
  bool too_large = false;
  // Called by the client with the object's length. A lease that already covers it is kept.
  // Otherwise the old one is released before a new one is acquired, so one fetch never holds two.
  // If the budget grants fewer bytes than asked within download_wait, too_large is set and the GET
  // stops.
  std::function<bool(std::uint64_t)> reserve = [&](std::uint64_t length) {
    if (lease.bytes() >= length) return true;
    lease.reset();
    lease = downloads_.acquire(length, options_.download_wait);
    too_large = lease.bytes() < length;
    return !too_large;
  };
  auto body = client_->get(key, reserve);
  if (!body) {
    // Worded as the local store words it.
    if (body.error().code == ENOENT)
      return std::unexpected(core::Error{ENOENT, (chunk ? "chunk " : "manifest ") + hash.to_hex() + ": " +
                                                     core::system_error_text(ENOENT), false});
    // Checked after ENOENT, so a missing object is reported as missing even if the budget also
    // refused it.
    if (too_large) return std::unexpected(core::Error{EAGAIN, "GET " + key + ": no room for it in the download budget", false});
    return std::unexpected(std::move(body.error()));
  }
  // The bytes are verified against the hash before any caller sees them; a mismatch is a
  // corrupt_error.
  if (core::ChunkHash::of(*body) != hash)
    return std::unexpected(core::corrupt_error((chunk ? "corrupt chunk object " : "corrupt manifest ") + where(key)));
  return std::move(*body);
}

std::string S3Store::key_of(db::ObjectKind kind, const core::ChunkHash& hash) const {
  const auto& at = client_->location();
  return kind == db::ObjectKind::chunk ? at.chunk_key(hash) : at.manifest_key(hash);
}

core::Result<void> S3Store::stream(db::ObjectKind kind, const core::ChunkHash& hash,
                                   const std::function<bool(std::optional<std::uint64_t>)>& start,
                                   const std::function<bool(std::string_view)>& part) {
  // Unlike fetch, no budget is taken and no hash is checked; only ENOENT is reworded.
  auto got = client_->get_to(key_of(kind, hash), start, part);
  if (!got && got.error().code == ENOENT)
    return std::unexpected(core::Error{ENOENT, (kind == db::ObjectKind::chunk ? "chunk " : "manifest ") + hash.to_hex() +
                                                   ": " + core::system_error_text(ENOENT), false});
  return got;
}

core::Result<std::optional<ChunkBody>> S3Store::load_chunk(const core::ChunkHash& hash, std::uint64_t,
                                                           DiskWait wait) {
  // Every GET waits for the network.
  if (wait == DiskWait::never) return std::unexpected(core::Error{EAGAIN, "would wait", false});
  auto body = fetch(db::ObjectKind::chunk, hash);
  if (!body) {
    // A missing chunk is an empty result, not an error.
    if (body.error().not_found()) return std::nullopt;
    return std::unexpected(std::move(body.error()));
  }
  return ChunkBody(std::move(*body));
}

core::Result<void> S3Store::put_manifest(const core::ChunkHash& id, std::string_view bytes) {
  // The manifest goes through the same claim, PUT and mark path as chunks; whether it was new is
  // dropped.
  auto stored = store_object(db::ObjectKind::manifest, id, bytes);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

core::Result<ChunkBody> S3Store::load_manifest(const core::ChunkHash& id, std::uint64_t) {
  auto body = fetch(db::ObjectKind::manifest, id);
  if (!body) return std::unexpected(std::move(body.error()));
  return ChunkBody(std::move(*body));
}

core::Result<void> S3Store::manifest_chunks(const core::ChunkHash& id,
                                            const std::function<void(const core::ChunkHash&)>& on_chunk) {
  auto body = fetch(db::ObjectKind::manifest, id);
  if (!body) return std::unexpected(std::move(body.error()));
  // The verified body is decoded in one feed, and finish reports a truncated stream.
  core::ChunkStream refs;
  auto read = refs.feed(*body, on_chunk);
  if (read) read = refs.finish();
  // Stored bytes that hash right but do not decode are damaged all the same.
  if (!read) return std::unexpected(core::corrupt_error(read.error().message));
  return {};
}

// Repeats batches until lock_doomed finds no doomed rows. Each batch locks up to kSweepBatch rows,
// deletes their keys, and forgets only the rows whose keys the store accepted, all in one
// transaction. Store errors travel out in store_failed and take precedence over the database
// result.
core::Result<std::vector<db::ObjectRow>> S3Store::reap(db::ObjectKind kind) {
  const auto& at = client_->location();
  std::vector<db::ObjectRow> reaped;
  for (;;) {
    std::optional<core::Error> store_failed;
    auto batch = db_.with([&](db::Connection& c) {
      return db::in_transaction(c, [&](db::Connection& tx) -> db::Result<std::vector<db::ObjectRow>> {
        auto rows = db::lock_doomed(tx, kind, static_cast<std::int64_t>(kSweepBatch));
        if (!rows || rows->empty()) return rows;
        std::vector<std::string> keys;
        keys.reserve(rows->size());
        for (const auto& r : *rows) keys.push_back(kind == db::ObjectKind::chunk ? at.chunk_key(r.hash) : at.manifest_key(r.hash));
        auto refused = client_->remove(keys);
        if (!refused) {
          store_failed = std::move(refused.error());
          // The database error only ends the transaction body; store_failed is what the caller
          // receives.
          return std::unexpected(db::usage_error("store failed"));
        }
        // A key the store refused keeps its row, for the next sweep to try again.
        std::vector<db::ObjectRow> gone;
        std::vector<core::ChunkHash> hashes;
        for (std::size_t i = 0; i < rows->size(); ++i) {
          const bool kept = std::any_of(refused->begin(), refused->end(),
                                        [&](const objstore::RemoveFailure& f) { return f.key == keys[i]; });
          if (kept) continue;
          gone.push_back((*rows)[i]);
          hashes.push_back((*rows)[i].hash);
        }
        if (auto forgotten = db::forget_doomed(tx, kind, hashes); !forgotten)
          return std::unexpected(std::move(forgotten.error()));
        // When every key of a batch was refused, gone is empty and would look like the end of
        // doomed rows. Setting store_failed turns it into an error instead of a success.
        if (!refused->empty() && gone.empty()) {
          const auto& f = refused->front();
          store_failed = core::Error{EIO, "DELETE " + f.key + ": " + f.code + (f.message.empty() ? "" : ": " + f.message), false};
        }
        return gone;
      });
    });
    if (store_failed) return std::unexpected(std::move(*store_failed));
    if (!batch) return std::unexpected(db_error(batch.error()));
    if (batch->empty()) return reaped;
    reaped.insert(reaped.end(), batch->begin(), batch->end());
  }
}

// Reads every expired row of the kind and keeps those keep rejects. A dry run returns that list
// without dooming anything. Otherwise the list is doomed in kSweepBatch slices and reaped.
core::Result<std::vector<db::ObjectRow>> S3Store::collect(db::ObjectKind kind,
                                                          const std::function<bool(const core::ChunkHash&)>& keep,
                                                          std::int64_t grace, bool dry_run) {
  std::vector<db::ObjectRow> expired;
  auto listed = db_.with([&](db::Connection& c) {
    return db::expired_objects(c, kind, grace, [&](const db::ObjectRow& r) {
      if (!keep(r.hash)) expired.push_back(r);
    });
  });
  if (!listed) return std::unexpected(db_error(listed.error()));
  if (dry_run) return expired;
  for (std::size_t start = 0; start < expired.size(); start += kSweepBatch) {
    std::vector<core::ChunkHash> batch;
    for (std::size_t i = start; i < std::min(expired.size(), start + kSweepBatch); ++i) batch.push_back(expired[i].hash);
    // The lease is checked again under each row's lock: a /have or an upload since the
    // listing keeps the object.
    auto doomed = db_.with([&](db::Connection& c) { return db::doom_objects(c, kind, batch, grace); });
    if (!doomed) return std::unexpected(db_error(doomed.error()));
  }
  // Doomed rows of an earlier sweep that stopped short are reaped too.
  return reap(kind);
}

core::Result<void> S3Store::sweep(const LiveSet& live, std::chrono::nanoseconds grace, bool dry_run, GcReport& report) {
  // Rounds up, so a grace of 1.5 s becomes 2 s and a lease is never cut short.
  const std::int64_t grace_secs = std::chrono::ceil<std::chrono::seconds>(grace).count();
  auto manifests = collect(
      db::ObjectKind::manifest, [&](const core::ChunkHash& h) { return live.builds.contains(h); }, grace_secs, dry_run);
  if (!manifests) return std::unexpected(std::move(manifests.error()));
  auto chunks = collect(
      db::ObjectKind::chunk,
      [&](const core::ChunkHash& h) { return std::binary_search(live.chunks.begin(), live.chunks.end(), core::sort_key(h)); },
      grace_secs, dry_run);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  // Only chunk rows count toward removed_chunks and removed_bytes; reaped manifests are not
  // reported.
  for (const auto& r : *chunks) {
    ++report.removed_chunks;
    report.removed_bytes += static_cast<std::uint64_t>(r.size);
  }
  auto totals = count();
  if (!totals) return std::unexpected(std::move(totals.error()));
  // A dry run removed nothing: what it would remove is still among the stored.
  const auto kept_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->chunks, 0));
  const auto kept_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->bytes, 0));
  // Worked example: on a dry run, 100 stored chunks with 30 to be removed report 70 kept. The min
  // keeps the subtraction from wrapping below zero.
  report.kept_chunks = dry_run ? kept_chunks - std::min(kept_chunks, report.removed_chunks) : kept_chunks;
  report.kept_bytes = dry_run ? kept_bytes - std::min(kept_bytes, report.removed_bytes) : kept_bytes;
  return {};
}

core::Result<db::StoreCount> S3Store::count() {
  // Totals cover chunk rows only.
  auto totals = db_.with([](db::Connection& c) { return db::stored_totals(c, db::ObjectKind::chunk); });
  if (!totals) return std::unexpected(db_error(totals.error()));
  return *totals;
}

}  // namespace server
