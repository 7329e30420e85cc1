#include "watch/listing_differ.h"

#include <sys/stat.h>

#include <unordered_map>
#include <utility>

namespace vorn {

namespace {

// Walks both listings side by side and sorts every path into changed, removed or created.
class Differ {
 public:
  Differ(const TreeListing& a, const TreeListing& b, const std::vector<bool>* verbatim,
         std::vector<std::pair<uint32_t, uint32_t>>* quiet, const ChildRedirects* redirects)
      : a(a), b(b), verbatim(verbatim), quiet(quiet), redirects(redirects) {}

  void run() {
    for (size_t r = 0; r < a.rootNodes.size(); ++r) pair(a.rootNodes[r], b.rootNodes[r]);
  }

  std::vector<std::pair<uint32_t, uint32_t>> changed;
  std::vector<uint32_t> removed, created;
  std::vector<uint32_t> createdOver;  // per creation, the reference's unlisted node, or kNone
  // Paths whose file is another one (a new inode) of the same size, time and birth.
  std::vector<std::pair<uint32_t, uint32_t>> sameLooking;

 private:
  void pair(uint32_t o, uint32_t n) {
    const bool ol = a.listed(o), nl = b.listed(n);
    if (ol && nl) {
      const Node &x = a.nodes[o], &y = b.nodes[n];
      if (ContentChanged(x, y) || x.mode != y.mode) {
        changed.emplace_back(o, n);
      } else if (!S_ISDIR(y.mode) && x.dev == y.dev && x.ino != y.ino) {
        // Another file in its place that looks the same: perhaps one renamed onto it.
        sameLooking.emplace_back(o, n);
      } else if (quiet != nullptr &&
                 (x.size != y.size || x.ino != y.ino || x.dev != y.dev || x.birth != y.birth)) {
        quiet->emplace_back(o, n);
      }
    } else if (ol) {
      removed.push_back(o);
    } else if (nl) {
      created.push_back(n);
      createdOver.push_back(o);
    }
    if (verbatim != nullptr && n != kNone && (*verbatim)[n]) return;
    ForChildPairs(a, o, b, ChildrenOf(redirects, n),
                  [this](uint32_t x, uint32_t y) { pair(x, y); });
  }

  const TreeListing& a;
  const TreeListing& b;
  const std::vector<bool>* const verbatim;
  std::vector<std::pair<uint32_t, uint32_t>>* const quiet;
  const ChildRedirects* const redirects;
};

struct InodeKey {
  uint64_t ino;
  uint16_t dev;
  bool operator==(const InodeKey&) const = default;
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const {
    return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ULL ^ k.dev);
  }
};

// Appends a Rename for every removal that pairs with a creation; marks both used.
void pairRenames(const TreeListing& ref, const TreeListing& now, const Differ& diff,
                 std::vector<bool>& removedUsed, std::vector<bool>& createdUsed,
                 std::vector<Change>& changes) {
  if (diff.removed.empty() || diff.created.empty()) return;
  // Removals by inode, each chain in removal order.
  std::unordered_map<InodeKey, uint32_t, InodeKeyHash> head;
  std::vector<uint32_t> next(diff.removed.size(), kNone);
  head.reserve(diff.removed.size());
  for (size_t i = diff.removed.size(); i-- > 0;) {
    const Node& x = ref.nodes[diff.removed[i]];
    auto [it, fresh] = head.try_emplace(InodeKey{x.ino, x.dev}, static_cast<uint32_t>(i));
    if (!fresh) {
      next[i] = it->second;
      it->second = static_cast<uint32_t>(i);
    }
  }
  for (size_t j = 0; j < diff.created.size(); ++j) {
    const Node& y = now.nodes[diff.created[j]];
    auto it = head.find(InodeKey{y.ino, y.dev});
    if (it == head.end()) continue;
    uint32_t i = it->second;
    while (i != kNone && (removedUsed[i] || !SameFile(ref.nodes[diff.removed[i]], y))) {
      i = next[i];
    }
    if (i == kNone) continue;
    removedUsed[i] = createdUsed[j] = true;
    changes.push_back({EventOp::Rename, diff.removed[i], diff.created[j]});
  }
}

// A file renamed onto another path keeps its inode; when it looks the same as the file it
// replaced (same size and time, as two files written within one clock tick do), only the new
// inode tells. Such a path is a Write when a removed path held that inode; other new inodes in
// place are left quiet, since some file systems renumber inodes between listings.
void writeRenamedOnto(const TreeListing& ref, const TreeListing& now, const Differ& diff,
                      std::vector<std::pair<uint32_t, uint32_t>>* quiet,
                      std::vector<Change>& changes) {
  if (diff.sameLooking.empty()) return;
  std::unordered_map<InodeKey, uint32_t, InodeKeyHash> removed;
  for (uint32_t o : diff.removed)
    removed.try_emplace(InodeKey{ref.nodes[o].ino, ref.nodes[o].dev}, o);
  for (auto [o, n] : diff.sameLooking) {
    const Node& y = now.nodes[n];
    auto it = removed.find(InodeKey{y.ino, y.dev});
    if (it != removed.end() && SameFile(ref.nodes[it->second], y)) {
      changes.push_back({EventOp::Write, o, n});
    } else if (quiet != nullptr) {
      quiet->emplace_back(o, n);
    }
  }
}

}  // namespace

std::vector<Change> DiffListings(const TreeListing& ref, const TreeListing& now,
                                 const std::vector<bool>* verbatim,
                                 std::vector<std::pair<uint32_t, uint32_t>>* quiet,
                                 const ChildRedirects* nowRedirects) {
  Differ diff(ref, now, verbatim, quiet, nowRedirects);
  diff.run();
  std::vector<Change> changes;
  for (auto [o, n] : diff.changed) {
    // A file replaced by a folder of the same name (or the reverse) is a Write whatever the
    // times say: the mirror then puts the new type in place of the old.
    const bool typeChanged = ((ref.nodes[o].mode ^ now.nodes[n].mode) & S_IFMT) != 0;
    if (ContentChanged(ref.nodes[o], now.nodes[n]) || typeChanged) {
      changes.push_back({EventOp::Write, o, n});
    }
    if (ref.nodes[o].mode != now.nodes[n].mode) changes.push_back({EventOp::Chmod, o, n});
  }
  writeRenamedOnto(ref, now, diff, quiet, changes);
  std::vector<bool> removedUsed(diff.removed.size()), createdUsed(diff.created.size());
  pairRenames(ref, now, diff, removedUsed, createdUsed, changes);
  for (size_t j = 0; j < diff.created.size(); ++j)
    if (!createdUsed[j]) changes.push_back({EventOp::Create, diff.createdOver[j], diff.created[j]});
  for (size_t i = 0; i < diff.removed.size(); ++i)
    if (!removedUsed[i]) changes.push_back({EventOp::Remove, diff.removed[i], kNone});
  return changes;
}

}  // namespace vorn
