#pragma once
// `zelvo-server backup DEST`: a copy of a store on SQLite that a server can serve again,
// made while the server runs. The metadata first, as of one moment (SQLite's online backup);
// then the manifests and chunks, which never change once stored and are named by their
// content, so copying them after the metadata always completes what it lists. The store's
// sweep lock is held throughout, so no sweep removes a build's files between the two steps.
// DEST may hold an earlier backup: files already there are kept, so a rerun copies only what
// is new.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace backup {

struct Options {
  std::filesystem::path dest;
  bool metadata_only = false;
};

struct Report {
  std::uint64_t copied = 0;      // chunks and manifests copied now
  std::uint64_t copied_bytes = 0;
  std::uint64_t present = 0;     // already in DEST from an earlier backup
  std::vector<std::string> damaged;  // store files whose bytes do not match their names, not copied
};

// Backs up the store at root (metadata in root/meta.sqlite) into o.dest.
core::Result<Report> run(const std::filesystem::path& root, const Options& o);

// The command's report: one line, then one line per damaged file (no line end after the last).
std::string report_text(const Report& r, const Options& o);

}  // namespace backup
