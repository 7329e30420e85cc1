#include "watch/listing_entries.h"

#include <sys/stat.h>

#include <utility>

#include "base/paths.h"
#include "watch/big_allocator.h"

namespace vorn {
namespace {

// Lays a tree out as every listing keeps it, breadth first so that each folder's children lie
// side by side. The shape names the nodes (root(r) is kNone for a watched folder nothing was
// found under), gives each its entry (null: a folder the name filters leave out, or a watched
// folder without one) and name, and gives a node's children in order (kidAfter(t, kNone) the
// first, kidAfter(t, k) the one after k, kNone after the last).
template <class Shape>
std::unique_ptr<TreeListing> layOut(const Shape& shape, size_t nodeCount, size_t nameBytes,
                                    const std::vector<std::string>& rootPaths,
                                    const std::vector<bool>& walked, DeviceTable& devices) {
  const size_t nRoots = rootPaths.size();
  auto out = std::make_unique<TreeListing>();
  out->nodes.reserve(nodeCount + nRoots);
  out->names.reserve(nameBytes);
  out->rootNodes.assign(nRoots, kNone);
  uint64_t lastDev = 0;
  uint16_t lastDevIdx = 0;
  bool devKnown = false;
  auto append = [&](std::string_view base, const ListedEntry* e, uint32_t parent) {
    Node node;
    node.parent = parent;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    node.nameLen = static_cast<uint8_t>(base.size());
    out->names.append(base);
    if (e != nullptr) {
      // Nearly every entry is on the device of the one before.
      if (!devKnown || e->dev != lastDev) {
        lastDevIdx = devices.indexOf(static_cast<dev_t>(e->dev));
        lastDev = e->dev;
        devKnown = true;
      }
      SetNodeMeta(node, *e, lastDevIdx);
      node.flags = kListed;
    } else {
      node.mode = S_IFDIR;  // a folder the name filters leave out, or no entry for a root
    }
    out->nodes.push_back(node);
    return static_cast<uint32_t>(out->nodes.size() - 1);
  };
  // The shape's node, the listing's node.
  std::vector<std::pair<uint32_t, uint32_t>, BigAllocator<std::pair<uint32_t, uint32_t>>> queue;
  queue.reserve(nodeCount);
  for (size_t r = 0; r < nRoots; ++r) {
    if (!walked[r]) continue;
    const uint32_t t = shape.root(r);
    out->rootNodes[r] =
        append(BaseName(rootPaths[r]), t == kNone ? nullptr : shape.entry(t), kNone);
    if (t != kNone) queue.emplace_back(t, out->rootNodes[r]);
  }
  for (size_t q = 0; q < queue.size(); ++q) {
    const auto [t, n] = queue[q];
    const auto first = static_cast<uint32_t>(out->nodes.size());
    uint32_t count = 0;
    for (uint32_t k = shape.kidAfter(t, kNone); k != kNone; k = shape.kidAfter(t, k)) {
      queue.emplace_back(k, append(shape.name(k), shape.entry(k), n));
      ++count;
    }
    out->nodes[n].firstChild = first;
    out->nodes[n].childCount = count;
  }
  return out;
}

}  // namespace

void VisitListing(const TreeListing& l, const std::vector<std::string>& rootPaths,
                  DeviceTable& devices, const std::function<void(const ListedEntry&)>& fn) {
  std::string path;
  auto visit = [&](auto& self, uint32_t i) -> void {
    const Node& x = l.nodes[i];
    if (x.flags & kGone) return;
    if (x.flags & kListed) {
      fn(ListedEntry{MetaOf(x, devices), path});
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

namespace {

// The entries as a tree by path. Every folder's path is a prefix of an entry's path, so views
// into the entries serve as keys for the folders the list lacks too. A start seeds a million
// entries here: the index is a flat table of node numbers, children are chained through the
// nodes, and the folder of the entry before is tried before the table, since a saved listing
// comes folder by folder.
class PathTree {
 public:
  struct PathNode {
    std::string_view path;
    const ListedEntry* entry = nullptr;
    uint32_t firstKid = kNone;
    uint32_t lastKid = kNone;
    uint32_t nextSibling = kNone;
  };

  PathTree(const std::vector<std::string>& rootPaths, const std::vector<bool>& walked,
           size_t entries)
      : rootPaths(rootPaths), walked(walked), top(rootPaths.size(), kNone) {
    nodes.reserve(entries + rootPaths.size());
    grow(entries + rootPaths.size());
  }

  // Puts the entry at its path, with the folders above it; an entry outside every watched
  // folder, or with a name no file system gives, is left out.
  void add(const ListedEntry& e) {
    const uint32_t idx = nodeFor(e.path);
    if (idx != kNone && nodes[idx].entry == nullptr) nodes[idx].entry = &e;
  }
  // The index is needed no more.
  void dropIndex() { std::vector<uint64_t>().swap(slots); }

  // The shape layOut reads.
  uint32_t root(size_t r) const { return top[r]; }
  const ListedEntry* entry(uint32_t t) const { return nodes[t].entry; }
  std::string_view name(uint32_t t) const { return BaseName(nodes[t].path); }
  uint32_t kidAfter(uint32_t t, uint32_t k) const {
    return k == kNone ? nodes[t].firstKid : nodes[k].nextSibling;
  }
  size_t size() const { return nodes.size(); }
  size_t nameBytes() const { return names; }

 private:
  static constexpr uint64_t kFree = ~uint64_t{0};

  void place(size_t h, uint32_t idx) {
    const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
    for (size_t k = h & mask;; k = (k + 1) & mask) {
      if (slots[k] == kFree) {
        slots[k] = tag | idx;
        return;
      }
    }
  }
  void grow(size_t wanted) {
    size_t n = 64;
    while (n < wanted * 2) n <<= 1;
    slots.assign(n, kFree);
    mask = n - 1;
    for (uint32_t i = 0; i < nodes.size(); ++i) place(hashOf(nodes[i].path), i);
  }
  uint32_t find(std::string_view p, size_t h) const {
    const uint64_t tag = static_cast<uint64_t>(h >> 32) << 32;
    for (size_t k = h & mask;; k = (k + 1) & mask) {
      const uint64_t slot = slots[k];
      if (slot == kFree) return kNone;
      const auto i = static_cast<uint32_t>(slot);
      if ((slot & ~uint64_t{0xffffffff}) == tag && nodes[i].path == p) return i;
    }
  }
  size_t rootIndex(std::string_view p) const {
    for (size_t r = 0; r < rootPaths.size(); ++r)
      if (walked[r] && rootPaths[r] == p) return r;
    return rootPaths.size();
  }
  uint32_t nodeFor(std::string_view p);
  uint32_t append(std::string_view p, size_t h, size_t r, uint32_t parent);

  const std::vector<std::string>& rootPaths;
  const std::vector<bool>& walked;
  std::vector<PathNode> nodes;
  // A slot holds a node number and, above it, bits of its path's hash: most probes that do not
  // hold the path sought are told so without reading the path.
  std::vector<uint64_t> slots;
  size_t mask = 0;
  size_t names = 0;
  std::vector<uint32_t> top;
  const std::hash<std::string_view> hashOf{};
  // The last folder an entry was put in, and the last node made: the next entry's folder is
  // usually one of the two.
  std::string_view lastDir, lastMade;
  uint32_t lastDirNode = kNone, lastMadeNode = kNone;
};

uint32_t PathTree::nodeFor(std::string_view p) {
  if (lastDirNode != kNone && p == lastDir) return lastDirNode;
  if (lastMadeNode != kNone && p == lastMade) return lastMadeNode;
  const size_t h = hashOf(p);
  if (const uint32_t found = find(p, h); found != kNone) return found;
  const size_t r = rootIndex(p);
  const size_t nRoots = rootPaths.size();
  // No file system gives such a name: a damaged entry, left out like one outside.
  if (r == nRoots && BaseName(p).size() > kMaxNameLen) return kNone;
  uint32_t parent = kNone;
  if (r == nRoots) {
    if (p == "/") return kNone;  // outside every watched folder
    const std::string_view dir = DirName(p);
    parent = nodeFor(dir);
    if (parent == kNone) return kNone;
    lastDir = dir;
    lastDirNode = parent;
  }
  return append(p, h, r, parent);
}

// A new node for path p (hash h): watched folder r, or (r past the last) a child of parent.
uint32_t PathTree::append(std::string_view p, size_t h, size_t r, uint32_t parent) {
  nodes.push_back(PathNode{p});
  const auto idx = static_cast<uint32_t>(nodes.size() - 1);
  names += BaseName(p).size();
  if (nodes.size() * 2 > slots.size()) {
    grow(nodes.size() * 2);
  } else {
    place(h, idx);
  }
  if (r < rootPaths.size()) {
    top[r] = idx;
  } else {
    PathNode& up = nodes[parent];
    if (up.lastKid == kNone) {
      up.firstKid = idx;
    } else {
      nodes[up.lastKid].nextSibling = idx;
    }
    up.lastKid = idx;
  }
  lastMade = p;
  lastMadeNode = idx;
  return idx;
}

}  // namespace

std::unique_ptr<TreeListing> ListingFromEntries(const std::vector<ListedEntry>& entries,
                                                const std::vector<std::string>& rootPaths,
                                                const std::vector<bool>& walked,
                                                DeviceTable& devices) {
  PathTree tree(rootPaths, walked, entries.size());
  for (const auto& e : entries) tree.add(e);
  tree.dropIndex();
  return layOut(tree, tree.size(), tree.nameBytes(), rootPaths, walked, devices);
}

std::unique_ptr<TreeListing> ListingFromEntriesLike(const TreeListing& current,
                                                    const std::vector<ListedEntry>& entries,
                                                    const std::vector<std::string>& rootPaths,
                                                    const std::vector<bool>& walked,
                                                    DeviceTable& devices) {
  const size_t nRoots = rootPaths.size();
  if (current.rootNodes.size() != nRoots) return nullptr;
  auto within = [](std::string_view p, std::string_view base) {
    return p.starts_with(base) &&
           (p.size() == base.size() || base.back() == '/' || p[base.size()] == '/');
  };
  for (size_t r = 0; r < nRoots; ++r) {
    // Only a walked folder has a node, and none holds another: then a path's folder is the
    // node above it, as ListingFromEntries finds it.
    if ((current.rootNodes[r] != kNone) != static_cast<bool>(walked[r])) return nullptr;
    for (size_t o = 0; o < nRoots; ++o) {
      if (o != r && walked[r] && walked[o] && within(rootPaths[o], rootPaths[r])) return nullptr;
    }
  }
  // Which entry each listed node has, and which nodes are kept: listed ones and the folders
  // above them. The entries must name the listed nodes one by one, in VisitListing's order.
  std::vector<uint32_t, BigAllocator<uint32_t>> entryOf(current.nodes.size(), kNone);
  std::vector<bool> kept(current.nodes.size(), false);
  size_t next = 0, keptCount = 0, nameBytes = 0;
  std::string path;
  auto visit = [&](auto& self, uint32_t i) -> bool {
    const Node& x = current.nodes[i];
    if (x.flags & kGone) return true;
    if (x.flags & kListed) {
      if (next == entries.size() || entries[next].path != path) return false;
      entryOf[i] = static_cast<uint32_t>(next++);
      kept[i] = true;
    }
    const size_t len = path.size();
    for (uint32_t k = 0; k < x.childCount; ++k) {
      const uint32_t c = x.firstChild + k;
      AppendComponent(path, current.name(c));
      if (!self(self, c)) return false;
      path.resize(len);
      if (kept[c]) kept[i] = true;
    }
    if (kept[i]) {
      ++keptCount;
      nameBytes += current.nodes[i].nameLen;
    }
    return true;
  };
  for (size_t r = 0; r < nRoots; ++r) {
    if (current.rootNodes[r] == kNone) continue;
    path = rootPaths[r];
    if (!visit(visit, current.rootNodes[r])) return nullptr;
  }
  if (next != entries.size()) return nullptr;

  struct FromListing {
    const TreeListing& current;
    const std::vector<ListedEntry>& entries;
    const std::vector<uint32_t, BigAllocator<uint32_t>>& entryOf;
    const std::vector<bool>& kept;
    uint32_t root(size_t r) const {
      const uint32_t i = current.rootNodes[r];
      return i != kNone && kept[i] ? i : kNone;
    }
    const ListedEntry* entry(uint32_t i) const {
      return entryOf[i] == kNone ? nullptr : &entries[entryOf[i]];
    }
    std::string_view name(uint32_t i) const { return current.name(i); }
    uint32_t kidAfter(uint32_t i, uint32_t k) const {
      const Node& x = current.nodes[i];
      for (uint32_t c = k == kNone ? x.firstChild : k + 1; c < x.firstChild + x.childCount; ++c)
        if (!current.gone(c) && kept[c]) return c;
      return kNone;
    }
  };
  return layOut(FromListing{current, entries, entryOf, kept}, keptCount, nameBytes, rootPaths,
                walked, devices);
}

}  // namespace vorn
