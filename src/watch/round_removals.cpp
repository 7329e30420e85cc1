/*
 * Finds the node of a path by walking a listing down from a watched folder, and builds on that to
 * tell how an entry stands in a listing or how much a folder holds. Both queries start with
 * FindNode. The state query passes the redirects on, while the count reads the reference directly.
 */
#include "watch/round_removals.h"

namespace vorn {

uint32_t FindNode(const TreeListing& l, const std::vector<std::string>& rootPaths,
                  std::string_view path, const ChildRedirects* redirects) {
  // The longest walked watched folder that holds the path: the listing has it beneath that one.
  size_t best = rootPaths.size();
  for (size_t r = 0; r < rootPaths.size() && r < l.rootNodes.size(); ++r) {
    if (l.rootNodes[r] == kNone) continue;
    const std::string& root = rootPaths[r];
    // The slash test keeps /ab out of /a; "/" needs its own case, since in /x the character after
    // the root is no slash.
    const bool within =
        path == root || (root == "/" && path.starts_with("/")) ||
        (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
    // With /a and /a/b both walked, /a/b/c starts at /a/b.
    if (within && (best == rootPaths.size() || root.size() > rootPaths[best].size())) best = r;
  }
  if (best == rootPaths.size()) return kNone;
  uint32_t i = l.rootNodes[best];
  std::string_view rest = path.substr(std::min(path.size(), rootPaths[best].size()));
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    const Node& x = l.nodes[ChildrenOf(redirects, i)];
    uint32_t found = kNone;
    for (uint32_t k = 0; k < x.childCount; ++k) {
      const uint32_t c = x.firstChild + k;
      if (!l.gone(c) && l.name(c) == name) {
        found = c;
        break;
      }
    }
    if (found == kNone) return kNone;
    i = found;
  }
  return i;
}

std::optional<EntryState> RoundRemovals::stateIn(const TreeListing& l, std::string_view path,
                                                 const ChildRedirects* redirects) const {
  const uint32_t i = FindNode(l, rootPaths, path, redirects);
  // FindNode skips gone children but returns a watched folder's node unchecked, so gone is tested
  // here too.
  if (i == kNone || l.gone(i)) return std::nullopt;
  const Node& x = l.nodes[i];
  const Node& kids = l.nodes[ChildrenOf(redirects, i)];
  EntryState st{MetaOf(x, devices)};
  for (uint32_t k = 0; k < kids.childCount; ++k)
    if (l.listed(kids.firstChild + k)) ++st.children;
  return st;
}

size_t RoundRemovals::EntriesBefore(std::string_view folder) const {
  const uint32_t top = FindNode(ref, rootPaths, folder);
  if (top == kNone) return 0;
  size_t count = 0;
  std::vector<uint32_t> stack{top};
  while (!stack.empty()) {
    const Node& x = ref.nodes[stack.back()];
    stack.pop_back();
    for (uint32_t k = 0; k < x.childCount; ++k) {
      const uint32_t c = x.firstChild + k;
      if (ref.gone(c)) continue;
      // An unlisted folder isn't counted, yet its children are still visited.
      if (ref.listed(c)) ++count;
      stack.push_back(c);
    }
  }
  return count;
}

}  // namespace vorn
