#include "client/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "client/os/files.hpp"
#include "core/format.hpp"
#include "core/manifest.hpp"

namespace client {
namespace {

core::Error walk_error(const std::string& where, const core::Error& e) {
  return core::Error{e.code, "reading " + where + ": " + e.message};
}

// Why the server would refuse this path, or "" when it would take it.
std::string refusal(const std::string& path) {
  if (!core::is_valid_utf8(path)) return "the name is not UTF-8";
  if (path.size() > std::numeric_limits<std::uint16_t>::max()) return "the path is longer than 65535 bytes";
  if (!core::is_safe_path(path)) return "the name holds a \"\\\" or \":\", which builds cannot carry";
  return "";
}

// Adds what folder holds (rel and where name it) to tree, depth first, and returns how many
// entries of the build it held. Links to folders are never followed, so a loop of links cannot
// make the walk endless.
core::Result<std::size_t> walk(const os::Folder& folder, const std::string& rel, const std::string& where, LinkMode mode,
                               LocalTree& tree, std::vector<std::string>& skipped) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(walk_error(where, entries.error()));
  std::size_t kept = 0;
  auto refuse = [](const std::string& path, const std::string& why) {
    return std::unexpected(core::other_error("path " + core::quote(path) + ": " + why));
  };
  for (const auto& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string at = os::join(where, e.name);
    os::Status st = e.status;
    // A pulled directory's state is the client's own, never part of a build.
    if (st.kind == os::Kind::folder && e.name == ".zelvo") {
      if (!rel.empty()) skipped.push_back(path + ": the state a pull keeps in the directory it fills");
      continue;
    }
    if (st.kind == os::Kind::folder) {
      auto child = folder.child(e.name, false);
      if (!child) return std::unexpected(walk_error(at, child.error()));
      auto held = walk(*child, path, at, mode, tree, skipped);
      if (!held) return held;
      if (*held == 0) {
        if (auto why = refusal(path); !why.empty()) return refuse(path, why);
        tree.folders.push_back(path);
      }
      ++kept;
      continue;
    }
    if (is_part_name(e.name)) {
      skipped.push_back(path + ": a temporary file of an interrupted pull");
      continue;
    }
    if (st.kind == os::Kind::link && mode == LinkMode::keep) {
      auto target = folder.read_link(e.name);
      if (target) {
        if (auto why = refusal(path); !why.empty()) return refuse(path, why);
        if (target->empty() || target->size() > std::numeric_limits<std::uint16_t>::max() ||
            !core::is_valid_utf8(*target) || core::has_control_char(*target))
          return refuse(path, "the link's target " + core::quote(*target) + " is not text a build can carry");
        tree.links.push_back(LocalLink{path, std::move(*target)});
        ++kept;
        continue;
      }
      if (target.error().code != ENOSYS) return std::unexpected(walk_error(at, target.error()));
      // Links that cannot be read as links are followed, as in copy mode.
    }
    if (st.kind == os::Kind::link) {
      // A link to a file uploads what it points at; anything else has no place in a build.
      auto target = os::status_following(at);
      if (!target || !*target || (*target)->kind != os::Kind::file) {
        skipped.push_back(path + ": a link that does not point at a file");
        continue;
      }
      st = **target;
    } else if (st.kind != os::Kind::file) {
      skipped.push_back(path + ": not a regular file");
      continue;
    }
    if (auto why = refusal(path); !why.empty()) return refuse(path, why);
    tree.files.push_back(LocalFile{path, at, st.size, st.mode && (*st.mode & 0111) != 0});
    ++kept;
  }
  return kept;
}

}  // namespace

bool is_part_name(std::string_view name) {
  return (name.size() > 12 && name.front() == '.' && name.ends_with(".zelvo-part")) || name.starts_with(".zelvo-part-");
}

core::Result<LocalTree> scan_tree(const std::string& root, LinkMode links, std::vector<std::string>& skipped) {
  auto top = os::Folder::open(root);
  if (!top) {
    if (top.error().code == ENOTDIR) return std::unexpected(core::other_error(root + ": not a folder"));
    return std::unexpected(walk_error(root, top.error()));
  }
  LocalTree tree;
  if (auto ok = walk(*top, "", root, links, tree, skipped); !ok) return std::unexpected(ok.error());
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(tree.files.begin(), tree.files.end(), by_path);
  std::sort(tree.links.begin(), tree.links.end(), by_path);
  std::sort(tree.folders.begin(), tree.folders.end());
  return tree;
}

}  // namespace client
