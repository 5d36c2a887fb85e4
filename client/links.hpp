#pragma once
// The links of a build as a pull sees them: where each one leads, following the build's other
// links on the way, and copies in their place for `--links=copy`.

#include <optional>
#include <string>
#include <vector>

#include "core/manifest.hpp"

namespace client {

// The most links one resolution follows, as the kernel's own limit.
inline constexpr int kMaxLinkHops = 40;

// Where the link at link_path leads inside the build: the build path it names ("" for the
// build's own folder), or nothing when it leads out: a target that is absolute ("/x", "\x", or
// holding a ":"), one that climbs above the build's folder, one through a link of the build
// that does so, or a chain longer than kMaxLinkHops. "\" counts as a separator too, since
// Windows reads it so. Dangling targets inside the build are fine.
std::optional<std::string> resolve_link(const core::Manifest& m, const std::string& link_path);

// True if the build path is a folder of the build: listed as an empty one or above an entry.
bool is_build_folder(const core::Manifest& m, const std::string& path);

// Replaces each link by a copy of what it leads to inside the build (a file, or a folder's
// files and empty folders). Links that lead out of the build, dangle, lead to the build's own
// folder, or sit inside a copied folder are dropped with a line in dropped.
void copy_links(core::Manifest& m, std::vector<std::string>& dropped);

}  // namespace client
