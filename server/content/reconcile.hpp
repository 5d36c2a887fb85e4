#pragma once
// reconcile: the object store's bucket and its presence index made to agree again, after an
// incident (a lost or restored database, objects copied in by hand) or as a weekly check.
//
// The bucket is listed (each of the 256 object prefixes and the manifests on a thread pool).
// An object the index does not know is adopted: a pending row first, so no sweep deletes it
// unseen, then a verified read, then the row marked stored, its lease from its LastModified
// plus an hour (the store's clock is not the database's); an unreferenced one then goes with
// the next sweep past the grace, a referenced one stays. One whose bytes are wrong is deleted
// instead, so the next push of it stores it whole. A row marked stored whose object is
// not in the listing, and which nobody touched since the listing began, is flagged: doomed, so
// /have reports it missing and the next push uploads it again. Safe beside running servers
// and sweeps: every change goes through the index's row states and leases.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/chunk_hash.hpp"
#include "core/error.hpp"
#include "server/content/s3_store.hpp"

namespace server {

struct ReconcileReport {
  std::string where;                  // s3://BUCKET/PREFIX
  std::uint64_t chunks = 0;           // chunk objects listed
  std::uint64_t chunk_bytes = 0;
  std::uint64_t manifests = 0;        // manifests listed
  std::uint64_t other_keys = 0;       // keys under the prefix that name no object
  std::uint64_t adopted_chunks = 0;
  std::uint64_t adopted_manifests = 0;
  // Objects flagged missing, and objects found without a row whose bytes are wrong.
  std::vector<std::pair<db::ObjectKind, core::ChunkHash>> missing, damaged;

  bool sound() const { return missing.empty() && damaged.empty(); }
};

// Lists the store's bucket with `threads` listers and reconciles the index with it.
core::Result<ReconcileReport> reconcile(S3Store& store, unsigned threads = 16);

// The command's output, a line each, without line feeds.
std::vector<std::string> reconcile_lines(const ReconcileReport& r);

}  // namespace server
