#include "watch/listing_entries.h"

#include <sys/stat.h>

#include <deque>
#include <unordered_map>
#include <utility>

#include "base/paths.h"

namespace vorn {

void VisitListing(const TreeListing& l, const std::vector<std::string>& rootPaths,
                  DeviceTable& devices, const std::function<void(const ListedEntry&)>& fn) {
  std::string path;
  auto visit = [&](auto& self, uint32_t i) -> void {
    const Node& x = l.nodes[i];
    if (x.flags & kGone) return;
    if (x.flags & kListed) {
      fn(ListedEntry{path, x.size, x.mode, x.mtimeNs, static_cast<uint64_t>(devices.at(x.dev)),
                     x.ino, x.birth});
    }
    const size_t len = path.size();
    for (uint32_t k = 0; k < x.childCount; ++k) {
      AppendComponent(path, l.name(x.firstChild + k));
      self(self, x.firstChild + k);
      path.resize(len);
    }
  };
  for (size_t r = 0; r < l.rootNodes.size() && r < rootPaths.size(); ++r) {
    if (l.rootNodes[r] == kNone) continue;
    path = rootPaths[r];
    visit(visit, l.rootNodes[r]);
  }
}

std::unique_ptr<TreeListing> ListingFromEntries(const std::vector<ListedEntry>& entries,
                                                const std::vector<std::string>& rootPaths,
                                                const std::vector<bool>& walked,
                                                DeviceTable& devices) {
  // A tree by path first; every folder's path is a prefix of an entry's path, so views into
  // the entries serve as keys for the folders the list lacks too.
  struct Tmp {
    std::string_view path;
    const ListedEntry* entry = nullptr;
    std::vector<uint32_t> kids;
  };
  const size_t nRoots = rootPaths.size();
  std::vector<Tmp> tmp;
  std::unordered_map<std::string_view, uint32_t> byPath;
  std::vector<uint32_t> top(nRoots, kNone);
  auto rootIndex = [&](std::string_view p) -> size_t {
    for (size_t r = 0; r < nRoots; ++r)
      if (walked[r] && rootPaths[r] == p) return r;
    return nRoots;
  };
  auto nodeFor = [&](auto& self, std::string_view p) -> uint32_t {
    if (auto it = byPath.find(p); it != byPath.end()) return it->second;
    const size_t r = rootIndex(p);
    // No file system gives such a name: a damaged entry, left out like one outside.
    if (r == nRoots && BaseName(p).size() > kMaxNameLen) return kNone;
    uint32_t parent = kNone;
    if (r == nRoots) {
      if (p == "/") return kNone;  // outside every watched folder
      parent = self(self, DirName(p));
      if (parent == kNone) return kNone;
    }
    tmp.push_back(Tmp{p, nullptr, {}});
    const auto idx = static_cast<uint32_t>(tmp.size() - 1);
    byPath.emplace(p, idx);
    if (r < nRoots) {
      top[r] = idx;
    } else {
      tmp[parent].kids.push_back(idx);
    }
    return idx;
  };
  tmp.reserve(entries.size() + nRoots);
  byPath.reserve(entries.size() + nRoots);
  for (const auto& e : entries) {
    uint32_t idx = nodeFor(nodeFor, e.path);
    if (idx != kNone && tmp[idx].entry == nullptr) tmp[idx].entry = &e;
  }

  auto out = std::make_unique<TreeListing>();
  out->nodes.reserve(tmp.size() + nRoots);
  out->rootNodes.assign(nRoots, kNone);
  auto append = [&](std::string_view p, const ListedEntry* e, uint32_t parent) {
    Node node;
    node.parent = parent;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    std::string_view base = BaseName(p);
    node.nameLen = static_cast<uint8_t>(base.size());
    out->names.append(base);
    if (e != nullptr) {
      node.ino = e->ino;
      node.birth = e->birth;
      node.mtimeNs = e->mtimeNs;
      node.size = e->size;
      node.mode = static_cast<uint16_t>(e->mode);
      node.dev = devices.indexOf(static_cast<dev_t>(e->dev));
      node.flags = kListed;
    } else {
      node.mode = S_IFDIR;  // a folder the name filters leave out, or no entry for a root
    }
    out->nodes.push_back(node);
    return static_cast<uint32_t>(out->nodes.size() - 1);
  };
  std::deque<std::pair<uint32_t, uint32_t>> queue;  // tmp index, node index
  for (size_t r = 0; r < nRoots; ++r) {
    if (!walked[r]) continue;
    const ListedEntry* e = top[r] == kNone ? nullptr : tmp[top[r]].entry;
    out->rootNodes[r] = append(rootPaths[r], e, kNone);
    if (top[r] != kNone) queue.emplace_back(top[r], out->rootNodes[r]);
  }
  while (!queue.empty()) {
    auto [t, n] = queue.front();
    queue.pop_front();
    const auto first = static_cast<uint32_t>(out->nodes.size());
    for (uint32_t k : tmp[t].kids) {
      uint32_t child = append(tmp[k].path, tmp[k].entry, n);
      queue.emplace_back(k, child);
    }
    out->nodes[n].firstChild = first;
    out->nodes[n].childCount = static_cast<uint32_t>(tmp[t].kids.size());
  }
  return out;
}

}  // namespace vorn
