// The listing a polling watcher keeps between rounds: every entry of the watched trees with the
// metadata the comparison needs, in flat arrays so that 200,000 entries cost a few allocations.
// Plain data: whoever holds a listing guards it; the device table is safe to share.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "watch/big_allocator.h"
#include "watch/entry_stat.h"

namespace vorn {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Node flags.
inline constexpr uint8_t kListed = 1;  // passes the name filters and may produce events
inline constexpr uint8_t kGone = 2;    // vanished while listing, or an empty placeholder: ignored
inline constexpr uint8_t kCarry = 4;   // reference only: an undelivered removal kept for later
inline constexpr uint8_t kStart = 8;   // reference only: a change of the start's listing held back

// Device numbers seen by a watcher, so a node holds a 16-bit index instead of a dev_t. Any
// thread may call it.
struct DeviceTable {
  Mutex mu;
  std::vector<dev_t> devs GUARDED_BY(mu);

  uint16_t indexOf(dev_t dev) EXCLUDES(mu);
  dev_t at(uint16_t i) EXCLUDES(mu);
};

// The longest name a listing holds: the kernel's limit for one path component.
inline constexpr size_t kMaxNameLen = 255;

// One listed entry. Children of a folder are contiguous; names live in the listing's arena.
// Watched trees hold hundreds of thousands of these: the birth tag fits in the padding that a
// one-byte name length leaves, so the node stays 48 bytes.
struct Node {
  uint32_t parent = kNone;
  uint32_t firstChild = 0;
  uint32_t childCount = 0;
  uint32_t nameOff = 0;
  uint64_t ino = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  uint16_t mode = 0;  // st_mode fits 16 bits: type, permissions, setuid/setgid/sticky
  uint16_t dev = 0;
  BirthTag birth = 0;   // 0: the file system keeps no birth time
  uint8_t nameLen = 0;  // at most kMaxNameLen
  uint8_t flags = 0;
};
static_assert(sizeof(Node) == 48);

using NodeArray = std::vector<Node, BigAllocator<Node>>;
using NameArena = std::basic_string<char, std::char_traits<char>, BigAllocator<char>>;

struct TreeListing {
  NodeArray nodes;
  NameArena names;
  std::vector<uint32_t> rootNodes;  // one per watched folder, kNone when another one covers it

  std::string_view name(uint32_t i) const {
    return {names.data() + nodes[i].nameOff, nodes[i].nameLen};
  }
  bool listed(uint32_t i) const { return i != kNone && (nodes[i].flags & kListed); }
  bool gone(uint32_t i) const { return nodes[i].flags & kGone; }
  bool isDir(uint32_t i) const { return S_ISDIR(nodes[i].mode); }
  size_t bytes() const {
    return sizeof(*this) + nodes.capacity() * sizeof(Node) + names.capacity() +
           rootNodes.capacity() * sizeof(uint32_t);
  }
  // Appends a node for name with the metadata of st and birth; dev is its index in the device
  // table.
  uint32_t append(std::string_view name, const struct stat& st, BirthTag birth, uint16_t dev,
                  uint8_t flags, uint32_t parent);
  // The absolute path of node i; rootPaths are the watched folders, in rootNodes order.
  std::string pathOf(uint32_t i, const std::vector<std::string>& rootPaths) const;
};

// A listing patched in place holds two views of the tree in the same arrays: a folder listed
// again keeps its old children, and its new ones hang beneath a stand-in node appended for it.
// Seen after the patch, the children of each folder named here are those of its stand-in. Paths
// are the same in both views, since a stand-in has its folder's name and parent.
using ChildRedirects = std::unordered_map<uint32_t, uint32_t>;

// The node whose children are i's in the view after redirects (null: i itself).
inline uint32_t ChildrenOf(const ChildRedirects* redirects, uint32_t i) {
  if (redirects == nullptr || i == kNone) return i;
  auto it = redirects->find(i);
  return it == redirects->end() ? i : it->second;
}

// Fills node's metadata fields from st and birth.
void SetNodeStat(Node& node, const struct stat& st, BirthTag birth, uint16_t dev);

// The packed node's metadata as the one record (base/entry_meta.h), and back: the only places
// where the two meet. dev: the device's index in the table.
EntryMeta MetaOf(const Node& node, DeviceTable& devices);
void SetNodeMeta(Node& node, const EntryMeta& meta, uint16_t dev);

// Calls f(a, b) for every child name of old node o and new node n (either may be kNone),
// with kNone on the side that lacks the name. Children of an unchanged folder come back from the
// kernel in the same order, so the common case is a pairwise walk; otherwise both sides are
// sorted by name and merged.
template <class F>
void ForChildPairs(const TreeListing& a, uint32_t o, const TreeListing& b, uint32_t n, F&& f) {
  const uint32_t ac = o == kNone ? 0 : a.nodes[o].childCount;
  const uint32_t bc = n == kNone ? 0 : b.nodes[n].childCount;
  const uint32_t af = ac ? a.nodes[o].firstChild : 0;
  const uint32_t bf = bc ? b.nodes[n].firstChild : 0;
  if (ac == bc) {
    bool same = true;
    for (uint32_t k = 0; k < ac && same; ++k) {
      same = !a.gone(af + k) && !b.gone(bf + k) && a.name(af + k) == b.name(bf + k);
    }
    if (same) {
      for (uint32_t k = 0; k < ac; ++k) f(af + k, bf + k);
      return;
    }
  }
  std::vector<uint32_t> as, bs;
  as.reserve(ac);
  bs.reserve(bc);
  for (uint32_t k = 0; k < ac; ++k)
    if (!a.gone(af + k)) as.push_back(af + k);
  for (uint32_t k = 0; k < bc; ++k)
    if (!b.gone(bf + k)) bs.push_back(bf + k);
  std::sort(as.begin(), as.end(), [&](uint32_t x, uint32_t y) { return a.name(x) < a.name(y); });
  std::sort(bs.begin(), bs.end(), [&](uint32_t x, uint32_t y) { return b.name(x) < b.name(y); });
  size_t i = 0, j = 0;
  while (i < as.size() || j < bs.size()) {
    if (j == bs.size() || (i < as.size() && a.name(as[i]) < b.name(bs[j]))) {
      f(as[i++], kNone);
    } else if (i == as.size() || b.name(bs[j]) < a.name(as[i])) {
      f(kNone, bs[j++]);
    } else {
      f(as[i++], bs[j++]);
    }
  }
}

}  // namespace vorn
