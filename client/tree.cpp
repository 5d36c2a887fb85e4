#include "client/tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/format.hpp"
#include "core/manifest.hpp"

namespace client {
namespace fs = std::filesystem;

namespace {

core::Error walk_error(const fs::path& p, const std::error_code& ec) {
  return core::Error{ec.value(), "reading " + p.string() + ": " + core::system_error_text(ec.value())};
}

// Why the server would refuse this path, or "" when it would take it.
std::string refusal(const std::string& path) {
  if (!core::is_valid_utf8(path)) return "the name is not UTF-8";
  if (path.size() > std::numeric_limits<std::uint16_t>::max()) return "the path is longer than 65535 bytes";
  if (!core::is_safe_path(path)) return "the name holds a \"\\\" or \":\", which builds cannot carry";
  return "";
}

}  // namespace

bool is_part_name(std::string_view name) {
  return (name.size() > 12 && name.front() == '.' && name.ends_with(".zelvo-part")) || name.starts_with(".zelvo-part-");
}

core::Result<std::vector<LocalFile>> scan_tree(const fs::path& root, std::vector<std::string>& skipped) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    if (ec) return std::unexpected(walk_error(root, ec));
    return std::unexpected(core::other_error(root.string() + ": not a folder"));
  }
  std::vector<LocalFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(walk_error(root, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(walk_error(it->path(), ec));
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(walk_error(p, std::error_code(errno, std::system_category())));
    if (S_ISDIR(st.st_mode)) continue;
    if (is_part_name(p.filename().string())) {
      skipped.push_back(rel + ": a temporary file of an interrupted pull");
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link to a file uploads what it points at; anything else has no place in a build.
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        skipped.push_back(rel + ": a link that does not point at a file");
        continue;
      }
    } else if (!S_ISREG(st.st_mode)) {
      skipped.push_back(rel + ": not a regular file");
      continue;
    }
    if (auto why = refusal(rel); !why.empty())
      return std::unexpected(core::other_error("path " + core::quote(rel) + ": " + why));
    files.push_back(LocalFile{std::move(rel), p, static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(files.begin(), files.end(), [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace client
