#include "watch/listing_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "base/paths.h"
#include "watch/folder_reader.h"

namespace vorn {

ListingRefresh::ListingRefresh(const TreeListing& ref, NameTest passes, DeviceTable& devices,
                               FolderTest relist, FolderHook beforeListing, FolderHook vanished,
                               const ExcludeSet* excludes, FolderTest relistBeneath)
    : ref(ref),
      passes(std::move(passes)),
      devices(devices),
      relist(std::move(relist)),
      beforeListing(std::move(beforeListing)),
      vanished(std::move(vanished)),
      excludes(excludes),
      relistBeneath(std::move(relistBeneath)) {}

uint16_t ListingRefresh::devIndex(dev_t dev) {
  if (!hasDev || lastDev != dev) {
    lastDev = dev;
    lastDevIdx = devices.indexOf(dev);
    hasDev = true;
  }
  return lastDevIdx;
}

Result<std::unique_ptr<TreeListing>> ListingRefresh::run(const std::vector<std::string>& rootPaths,
                                                         const std::vector<bool>& walked,
                                                         std::unique_ptr<TreeListing> reuse) {
  owned = reuse ? std::move(reuse) : std::make_unique<TreeListing>();
  out = owned.get();
  out->nodes.clear();
  out->names.clear();
  // Room for the entries that later rounds patch in, so that a patch does not move the arrays;
  // the pages of the room stay untouched until used.
  out->nodes.reserve(ref.nodes.size() + ref.nodes.size() / 32 + 64);
  out->names.reserve(ref.names.size() + ref.names.size() / 32 + 1024);
  out->rootNodes.assign(rootPaths.size(), kNone);
  for (size_t r = 0; r < rootPaths.size(); ++r) {
    if (!walked[r]) continue;
    std::string path = rootPaths[r];
    const uint32_t o = r < ref.rootNodes.size() ? ref.rootNodes[r] : kNone;
    // A watched folder is queried every round, as the walk does.
    struct stat st;
    BirthTag birth;
    if (StatPath(path, st, birth, true) != 0) {
      return Fail(SysError("lstat", path, errno));
    }
    std::string_view base = BaseName(path);
    const uint32_t idx =
        out->append(base, st, birth, devIndex(st.st_dev), passes(base) ? kListed : 0, kNone);
    out->rootNodes[r] = idx;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = folder(idx, o, path, 0); !s) return Fail(s.error());
    } else if (o != kNone && ref.isDir(o)) {
      vanish(o, path);
    }
  }
  if (out->nodes.size() >= kNone || out->names.size() >= kNone) {
    return Fail("too many entries to watch");
  }
  copiedWhole.assign(out->nodes.size(), false);
  for (uint32_t i : copiedRoots) copiedWhole[i] = true;
  out = nullptr;
  return std::move(owned);
}

std::optional<ListingPatch> ListingRefresh::patch(TreeListing& target,
                                                  const std::vector<std::string>& rootPaths,
                                                  const std::vector<bool>& walked) {
  if (&target != &ref || !relistBeneath || ref.rootNodes.size() != rootPaths.size()) return {};
  out = &target;
  patching.emplace();
  patching->nodesBefore = target.nodes.size();
  const size_t namesBefore = target.names.size();
  auto fail = [&] {
    target.nodes.resize(patching->nodesBefore);
    target.names.resize(namesBefore);
    patching.reset();
    out = nullptr;
    return std::nullopt;
  };
  for (size_t r = 0; r < rootPaths.size(); ++r) {
    const uint32_t o = ref.rootNodes[r];
    if (!walked[r] || o == kNone) {
      if (walked[r] != (o != kNone)) return fail();
      continue;
    }
    // A watched folder that changed itself is what a full run compares; so is one that is no
    // folder.
    struct stat st;
    BirthTag birth;
    if (StatPath(rootPaths[r], st, birth, true) != 0) return fail();
    if (!S_ISDIR(st.st_mode) || ref.gone(o) ||
        MetaOf(ref.nodes[o], devices) != EntryMeta::Of(st, birth) ||
        BaseName(rootPaths[r]) != ref.name(o)) {
      return fail();
    }
    std::string path = rootPaths[r];
    if (!shared(o, path, 0)) return fail();
  }
  if (out->nodes.size() >= kNone || out->names.size() >= kNone) return fail();
  out = nullptr;
  std::optional<ListingPatch> done = std::move(patching);
  patching.reset();
  return done;
}

Status ListingRefresh::shared(uint32_t x, std::string& path, uint32_t depth) {
  if (relist(path)) {
    Node stand = out->nodes[x];
    stand.firstChild = 0;
    stand.childCount = 0;
    const auto idx = static_cast<uint32_t>(out->nodes.size());
    out->nodes.push_back(stand);
    patching->redirects.emplace(x, idx);
    beforeListing(path);
    if (auto s = listFromDisk(idx, x, path, depth); !s) return s;
    // Replaced while listed: a full run reports it removed from its folder's new listing,
    // which a patch does not hold.
    if (out->gone(idx)) return Fail("replaced while listed");
    // The new children's parent is the folder itself, so that their paths resolve in either
    // view (a stand-in is in no folder's children, nor among the watched folders).
    const Node& stood = out->nodes[idx];
    for (uint32_t k = stood.firstChild; k < stood.firstChild + stood.childCount; ++k)
      out->nodes[k].parent = x;
    return Ok();
  }
  if (!relistBeneath(path)) return Ok();
  patching->above.push_back(x);
  return sharedChildren(x, path, depth);
}

Status ListingRefresh::sharedChildren(uint32_t x, std::string& path, uint32_t depth) {
  const uint32_t first = ref.nodes[x].firstChild, count = ref.nodes[x].childCount;
  const size_t plen = path.size();
  for (uint32_t k = first; k < first + count; ++k) {
    if (ref.gone(k) || !ref.isDir(k)) continue;
    AppendComponent(path, ref.name(k));
    Status s = shared(k, path, depth + 1);
    path.resize(plen);
    if (!s) return s;
  }
  return Ok();
}

std::vector<bool> ListingPatch::Verbatim(size_t nodes) const {
  std::vector<bool> v(nodes, true);
  for (uint32_t x : above) v[x] = false;
  for (auto [x, stand] : redirects) v[x] = false;
  for (size_t i = nodesBefore; i < nodes; ++i) v[i] = false;
  for (uint32_t i : linked) v[i] = true;
  for (uint32_t i : searched) v[i] = false;
  return v;
}

void ListingPatch::Commit(TreeListing& l) const {
  auto bury = [&l](uint32_t folder) {
    const Node& x = l.nodes[folder];
    for (uint32_t k = x.firstChild; k < x.firstChild + x.childCount; ++k) l.nodes[k].flags = kGone;
  };
  auto adopt = [&l](uint32_t folder) {
    const Node& x = l.nodes[folder];
    for (uint32_t k = x.firstChild; k < x.firstChild + x.childCount; ++k)
      l.nodes[k].parent = folder;
  };
  for (uint32_t o : vanished) bury(o);
  for (auto [x, stand] : redirects) bury(x);
  for (auto [x, stand] : redirects) {
    l.nodes[x].firstChild = l.nodes[stand].firstChild;
    l.nodes[x].childCount = l.nodes[stand].childCount;
    l.nodes[stand].flags = kGone;
    l.nodes[stand].childCount = 0;
  }
  for (uint32_t i : linked) adopt(i);
}

// idx: the folder's node in the new listing; o: the node at the same path in the reference.
Status ListingRefresh::folder(uint32_t idx, uint32_t o, std::string& path, uint32_t depth) {
  const Node& y = out->nodes[idx];
  const bool same = o != kNone && !ref.gone(o) && ref.isDir(o) && ref.nodes[o].ino == y.ino &&
                    ref.nodes[o].dev == y.dev;
  if (!same) {
    if (o != kNone && ref.isDir(o)) vanish(o, path);
    beforeListing(path);
    return listFromDisk(idx, kNone, path, depth);
  }
  if (relist(path)) {
    beforeListing(path);
    return listFromDisk(idx, o, path, depth);
  }
  const bool beneath = !relistBeneath || relistBeneath(path);
  if (patching) {
    // The old children stay where they are; the new node holds them.
    out->nodes[idx].firstChild = ref.nodes[o].firstChild;
    out->nodes[idx].childCount = ref.nodes[o].childCount;
    patching->linked.push_back(idx);
    if (!beneath) return Ok();
    patching->searched.push_back(idx);
    return sharedChildren(o, path, depth);
  }
  if (!beneath) {
    // Nothing beneath is listed again and nothing can have vanished: most of a round with few
    // notified folders is this plain copy.
    copySubtree(idx, o);
    copiedRoots.push_back(idx);
    return Ok();
  }
  copyChildren(idx, o);
  return descend(idx, o, path, depth, true);
}

void ListingRefresh::copySubtree(uint32_t idx, uint32_t o) {
  copyChildren(idx, o);
  uint32_t i = out->nodes[idx].firstChild;
  const uint32_t first = ref.nodes[o].firstChild, end = first + ref.nodes[o].childCount;
  for (uint32_t k = first; k < end; ++k) {
    if (ref.gone(k)) continue;  // as copyChildren: not copied
    if (ref.isDir(k)) copySubtree(i, k);
    ++i;
  }
}

void ListingRefresh::copyChildren(uint32_t idx, uint32_t o) {
  const Node& x = ref.nodes[o];
  const auto first = static_cast<uint32_t>(out->nodes.size());
  const uint32_t begin = x.firstChild, end = x.firstChild + x.childCount;
  // Usually no child is gone and their names lie one after another: one block copy each, and
  // the links and name offsets set right after.
  bool block = begin < end;
  for (uint32_t k = begin; k < end && block; ++k) {
    block = !ref.gone(k) && (k + 1 == end || ref.nodes[k + 1].nameOff ==
                                                 ref.nodes[k].nameOff + ref.nodes[k].nameLen);
  }
  if (block) {
    const uint32_t from = ref.nodes[begin].nameOff;
    const uint32_t shift = static_cast<uint32_t>(out->names.size()) - from;  // modulo 2^32
    out->names.append(ref.names.data() + from,
                      ref.nodes[end - 1].nameOff + ref.nodes[end - 1].nameLen - from);
    out->nodes.insert(out->nodes.end(), ref.nodes.begin() + begin, ref.nodes.begin() + end);
    for (uint32_t i = first; i < first + x.childCount; ++i) {
      Node& node = out->nodes[i];
      node.parent = idx;
      node.firstChild = 0;
      node.childCount = 0;
      node.nameOff += shift;
    }
    out->nodes[idx].firstChild = first;
    out->nodes[idx].childCount = x.childCount;
    return;
  }
  for (uint32_t k = begin; k < end; ++k) {
    // Gone entries are what a listing would not give: removals already reported.
    if (ref.gone(k)) continue;
    Node node = ref.nodes[k];
    node.parent = idx;
    node.firstChild = 0;
    node.childCount = 0;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    out->names.append(ref.name(k));
    out->nodes.push_back(node);
  }
  out->nodes[idx].firstChild = first;
  out->nodes[idx].childCount = static_cast<uint32_t>(out->nodes.size()) - first;
}

Status ListingRefresh::listFromDisk(uint32_t idx, uint32_t o, std::string& path, uint32_t depth) {
  int fd = OpenPath(path, depth == 0 ? kRootOpenFlags : kDirOpenFlags);
  if (fd < 0) {
    int err = errno;
    if (depth > 0 && ReplacedSinceRead(err)) {
      out->nodes[idx].flags = kGone;
      if (o != kNone) vanish(o, path);
      return Ok();
    }
    return Fail(SysError("open", path, err));
  }
  const auto first = static_cast<uint32_t>(out->nodes.size());
  const size_t firstName = out->names.size();
  Error err;
  auto excluded = [&](std::string_view name, bool isDir) {
    return excludes != nullptr && excludes->ExcludesEntry(path, name, isDir);
  };
  FolderRead read = ReadFolder(
      fd, path, depth > 0, passes, excluded, buf, err,
      [&](std::string_view name, const struct stat& st, BirthTag birth, bool listed) {
        out->append(name, st, birth, devIndex(st.st_dev), listed ? kListed : 0, idx);
      },
      [] { return false; });
  ::close(fd);
  if (read == FolderRead::kFailed) return Fail(std::move(err));
  if (read == FolderRead::kVanished) {
    out->nodes.resize(first);
    out->names.resize(firstName);
  }
  out->nodes[idx].firstChild = first;
  out->nodes[idx].childCount = static_cast<uint32_t>(out->nodes.size()) - first;
  return descend(idx, o, path, depth, false);
}

// Goes on into idx's subfolders, each with the reference's node of the same name; the
// reference's subfolders that are not there any more have vanished. copied: idx's children are
// the reference's, in its order, so they pair by position.
Status ListingRefresh::descend(uint32_t idx, uint32_t o, std::string& path, uint32_t depth,
                               bool copied) {
  const uint32_t first = out->nodes[idx].firstChild, count = out->nodes[idx].childCount;
  std::vector<uint32_t> match(count, kNone);
  std::vector<uint32_t> unmatched;
  if (o != kNone) {
    const Node& x = ref.nodes[o];
    std::vector<uint32_t> kept;  // the reference's children that a listing gives
    kept.reserve(x.childCount);
    for (uint32_t k = x.firstChild; k < x.firstChild + x.childCount; ++k)
      if (!ref.gone(k)) kept.push_back(k);
    // An unchanged folder comes back in the same order: pair by position when every name agrees.
    bool inOrder = copied || kept.size() == count;
    for (uint32_t i = 0; i < count && inOrder && !copied; ++i)
      inOrder = ref.name(kept[i]) == out->name(first + i);
    if (inOrder) {
      std::copy(kept.begin(), kept.end(), match.begin());
    } else {
      std::unordered_map<std::string_view, uint32_t> byName;
      for (uint32_t i = 0; i < count; ++i) byName.emplace(out->name(first + i), i);
      for (uint32_t k : kept) {
        if (auto it = byName.find(ref.name(k)); it != byName.end()) {
          match[it->second] = k;
        } else if (ref.isDir(k)) {
          unmatched.push_back(k);
        }
      }
    }
  }
  const size_t plen = path.size();
  for (uint32_t i = first; i < first + count; ++i) {
    const uint32_t m = match[i - first];
    const bool dir = out->isDir(i) && !out->gone(i);
    if (!dir && (m == kNone || !ref.isDir(m))) continue;
    AppendComponent(path, out->name(i));
    Status s = dir ? folder(i, m, path, depth + 1) : (vanish(m, path), Ok());
    path.resize(plen);
    if (!s) return s;
  }
  for (uint32_t k : unmatched) {
    AppendComponent(path, ref.name(k));
    vanish(k, path);
    path.resize(plen);
  }
  return Ok();
}

void ListingRefresh::vanish(uint32_t o, std::string& path) {
  vanished(path);
  if (patching) patching->vanished.push_back(o);
  const Node& x = ref.nodes[o];
  const size_t plen = path.size();
  for (uint32_t k = x.firstChild; k < x.firstChild + x.childCount; ++k) {
    if (!ref.isDir(k)) continue;
    AppendComponent(path, ref.name(k));
    vanish(k, path);
    path.resize(plen);
  }
}

}  // namespace vorn
