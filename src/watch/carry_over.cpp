#include "watch/carry_over.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorn {

namespace {

using Moves = std::unordered_map<uint32_t, uint32_t>;
using Nodes = std::unordered_set<uint32_t>;

class Rebuild {
 public:
  Rebuild(const TreeListing& a, const TreeListing& b, const Moves& movedTo)
      : a(a), b(b), movedTo(movedTo) {
    for (auto [o, n] : movedTo) movedFrom.emplace(n, o);
  }

  std::unique_ptr<TreeListing> run() {
    out = std::make_unique<TreeListing>();
    out->nodes.reserve(b.nodes.size() + 16);
    out->names.reserve(b.names.size() + 256);
    out->rootNodes.assign(b.rootNodes.size(), kNone);
    for (size_t r = 0; r < b.rootNodes.size(); ++r) {
      uint32_t o = a.rootNodes[r], n = b.rootNodes[r];
      if (o == kNone && n == kNone) continue;
      uint32_t idx = make(o, n, kNone, true);
      out->rootNodes[r] = idx;
      children(idx, o, n, true);
    }
    out->nodes.shrink_to_fit();
    out->names.shrink_to_fit();
    return std::move(out);
  }

  Nodes followed;  // moves (by old folder) whose carried entries found their new place

 private:
  // place: whether carried entries are placed here, which is not beneath the old place of a
  // folder that moved (they follow it to its new place).
  bool carried(uint32_t o, bool place) const {
    return place && o != kNone && (a.nodes[o].flags & kCarry);
  }

  uint32_t make(uint32_t o, uint32_t n, uint32_t parent, bool place) {
    Node node;
    std::string_view name;
    if (carried(o, place)) {
      node = a.nodes[o];
      node.flags = kListed | (a.nodes[o].flags & kStart);
      name = a.name(o);
    } else if (n != kNone) {
      node = b.nodes[n];
      name = b.name(n);
    } else {
      node = a.nodes[o];
      node.flags = 0;  // placeholder that holds carried entries
      name = a.name(o);
    }
    node.parent = parent;
    node.firstChild = 0;
    node.childCount = 0;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    out->names.append(name);
    out->nodes.push_back(node);
    return static_cast<uint32_t>(out->nodes.size() - 1);
  }

  // Returns whether anything live lies beneath idx.
  bool children(uint32_t idx, uint32_t o, uint32_t n, bool place) {
    // A moved folder's carried entries are found at its new place.
    if (o != kNone && movedTo.contains(o)) {
      place = false;
    } else if (o == kNone && n != kNone) {
      if (auto it = movedFrom.find(n); it != movedFrom.end()) {
        o = it->second;
        place = true;
        followed.insert(o);
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    ForChildPairs(a, o, b, n, [&](uint32_t x, uint32_t y) { pairs.emplace_back(x, y); });
    // Entries of the new listing keep its order, the folder's order on disk, and carried
    // entries follow: a folder that is not listed again is then copied in the order a listing
    // would give, and both ways of listing compare alike.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return x.second < y.second; });
    const auto first = static_cast<uint32_t>(out->nodes.size());
    for (auto [x, y] : pairs) make(x, y, idx, place);
    out->nodes[idx].firstChild = first;
    out->nodes[idx].childCount = static_cast<uint32_t>(pairs.size());
    bool live = false;
    for (uint32_t k = 0; k < pairs.size(); ++k) {
      bool sub = children(first + k, pairs[k].first, pairs[k].second, place);
      Node& node = out->nodes[first + k];
      if (pairs[k].second == kNone && !(node.flags & kListed) && !sub) node.flags = kGone;
      live = live || sub || !(node.flags & kGone);
    }
    return live;
  }

  const TreeListing& a;
  const TreeListing& b;
  const Moves& movedTo;
  Moves movedFrom;
  std::unique_ptr<TreeListing> out;
};

}  // namespace

std::unique_ptr<TreeListing> RebuildReference(const TreeListing& ref, const TreeListing& now,
                                              Moves* moves) {
  Moves none;
  Moves& m = moves ? *moves : none;
  // A move whose new place pairs with an old folder is not followed: its carried entries keep
  // their old place. Leaving one out can leave out another (its old folder now pairs), so repeat.
  for (;;) {
    Rebuild r(ref, now, m);
    auto out = r.run();
    if (r.followed.size() == m.size()) return out;
    std::erase_if(m, [&](const auto& kv) { return !r.followed.contains(kv.first); });
  }
}

}  // namespace vorn
