#pragma once
// Walking the directory a push uploads: every file under it, in byte order of its path.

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
};

// Returns true if name has the form of the temporary file a pull assembles a file in.
bool is_part_name(std::string_view name);

// Returns the regular files under root sorted by path bytes. A symbolic link to a file counts
// as that file; links to folders, broken links and special files are skipped with a line in
// skipped. Fails, naming the path, on a name the server would refuse (not UTF-8, a "\" or ":"
// in it, a path over 65535 bytes) and on any read error. Temporary files of an interrupted
// pull are skipped too: they are no part of any build.
core::Result<std::vector<LocalFile>> scan_tree(const std::string& root, std::vector<std::string>& skipped);

}  // namespace client
