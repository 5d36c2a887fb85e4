#pragma once
// Walking the directory a push uploads: every file, link and empty folder under it, each list in
// byte order of its path.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace client {

struct LocalFile {
  std::string path;             // relative to the root, "/"-separated: the name in the manifest
  std::string where;            // the file on disk
  std::uint64_t size = 0;
  bool executable = false;      // any execute bit set (POSIX)
};

struct LocalLink {
  std::string path;    // as LocalFile's
  std::string target;  // the text the link holds
};

struct LocalTree {
  std::vector<LocalFile> files;
  std::vector<LocalLink> links;
  std::vector<std::string> folders;  // folders that hold nothing the build keeps
};

// What a push does with a symbolic link: keep it as a link, or upload a link to a file as that
// file (links to folders and broken links are then skipped).
enum class LinkMode { keep, copy };

// Returns true if name has the form of the temporary file a pull assembles a file in.
bool is_part_name(std::string_view name);

// Returns what root holds. Links are kept as links (where the system can read them; on
// Windows a link to a file counts as that file) or, with LinkMode::copy, followed to files.
// Special files are skipped with a line in skipped. Fails, naming the path, on a name the
// server would refuse (not UTF-8, a "\" or ":" in it, a path over 65535 bytes), on a link
// target it would refuse (empty, not UTF-8, a control character, over 65535 bytes) and on any
// read error. Temporary files of an interrupted pull are skipped too, and so are .zelvo
// folders (where a pulled directory keeps its state): they are no part of any build.
core::Result<LocalTree> scan_tree(const std::string& root, LinkMode links, std::vector<std::string>& skipped);

}  // namespace client
