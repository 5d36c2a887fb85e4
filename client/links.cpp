/*
 * Resolves a build's symbolic links against the manifest's own link table, and turns them into
 * copies for a pull that makes no links. resolve_link holds the current folder as a list of parts
 * and a queue of parts still to walk. A link met on the way puts its target's parts at the front
 * of that queue. copy_links resolves each link, appends copies of the original entries, then
 * empties the link list.
 */
#include "client/links.hpp"

#include <deque>
#include <unordered_map>

#include "core/format.hpp"

namespace client {
namespace {

// Splits text at "/" and "\", keeping empty parts out.
void push_parts(std::deque<std::string>& queue, const std::string& text) {
  // The parts are gathered apart and inserted together at the front, so a target's parts are
  // walked in order before what remained of the path that led to it: queue [c] and text "x/y" give
  // [x, y, c].
  std::deque<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

bool absolute(const std::string& target) {
  // An empty target counts as absolute too, so resolve_link reports it as leading out.
  return target.empty() || target.front() == '/' || target.front() == '\\' || target.find(':') != std::string::npos;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // No parts give "", the build's own folder.
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

std::optional<std::string> resolve_link(const core::Manifest& m, const std::string& link_path) {
  std::unordered_map<std::string, const std::string*> targets;
  // With two links at one path, emplace keeps the first.
  for (const auto& l : m.links) targets.emplace(l.path, &l.target);
  auto it = targets.find(link_path);
  if (it == targets.end()) return link_path;

  // Start in the link's folder, with its target still to walk.
  std::vector<std::string> at;
  // Every part but the last: "a/b/l" gives [a, b], the folder the link sits in.
  for (std::size_t s = 0, e; (e = link_path.find('/', s)) != std::string::npos; s = e + 1) at.push_back(link_path.substr(s, e - s));
  if (absolute(*it->second)) return std::nullopt;
  std::deque<std::string> queue;
  push_parts(queue, *it->second);
  int hops = 1;
  while (!queue.empty()) {
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    // A link of the build on the way is followed from its own folder, as the system would.
    if (auto next = targets.find(joined(at)); next != targets.end()) {
      if (++hops > kMaxLinkHops || absolute(*next->second)) return std::nullopt;
      // The link's name is dropped again so that its target is walked from the folder holding it:
      // link "a/l" to "../b/f" starts at [a], then gives [], [b] and [b, f], so "b/f".
      at.pop_back();
      push_parts(queue, *next->second);
    }
  }
  return joined(at);
}

bool is_build_folder(const core::Manifest& m, const std::string& path) {
  if (path.empty()) return true;
  const std::string prefix = path + "/";
  for (const auto& d : m.folders)
    if (d == path || d.starts_with(prefix)) return true;
  for (const auto& f : m.files)
    if (f.path.starts_with(prefix)) return true;
  for (const auto& l : m.links)
    if (l.path.starts_with(prefix)) return true;
  return false;
}

void copy_links(core::Manifest& m, std::vector<std::string>& dropped) {
  std::unordered_map<std::string, std::size_t> file_at;
  for (std::size_t i = 0; i < m.files.size(); ++i) file_at.emplace(m.files[i].path, i);
  // Sizes are taken before any copy is appended, so each link copies only the manifest's own
  // entries, never the copies made for earlier links.
  const std::size_t files = m.files.size(), folders = m.folders.size();
  for (const auto& l : m.links) {
    auto to = resolve_link(m, l.path);
    if (!to) {
      dropped.push_back(l.path + ": a link that leads out of the build, not copied");
      continue;
    }
    if (auto f = file_at.find(*to); f != file_at.end()) {
      core::FileEntry copy = m.files[f->second];
      copy.path = l.path;
      m.files.push_back(std::move(copy));
      continue;
    }
    if (to->empty() || !is_build_folder(m, *to)) {
      dropped.push_back(l.path + (to->empty() ? ": a link to the build's own folder, not copied" : ": a link to nothing, not copied"));
      continue;
    }
    const std::string prefix = *to + "/";
    bool any = false;
    for (std::size_t i = 0; i < files; ++i) {
      if (!m.files[i].path.starts_with(prefix)) continue;
      core::FileEntry copy = m.files[i];
      copy.path = l.path + "/" + m.files[i].path.substr(prefix.size());
      m.files.push_back(std::move(copy));
      any = true;
    }
    for (std::size_t i = 0; i < folders; ++i) {
      if (m.folders[i] != *to && !m.folders[i].starts_with(prefix)) continue;
      // The target folder itself becomes the link's path, and a folder below it keeps the rest of
      // its path: link "g/a" to "assets" turns "assets/tex" into "g/a/tex".
      m.folders.push_back(m.folders[i] == *to ? l.path : l.path + "/" + m.folders[i].substr(prefix.size()));
      any = true;
    }
    for (const auto& inner : m.links)
      if (inner.path.starts_with(prefix)) dropped.push_back(l.path + "/" + inner.path.substr(prefix.size()) + ": a link inside a copied folder, not copied");
    // A folder holding only links gets nothing copied, so the link becomes an empty folder.
    if (!any) m.folders.push_back(l.path);
  }
  m.links.clear();
}

}  // namespace client
