/*
 * Packs file metadata into the fixed-size nodes of a listing and turns nodes back into metadata
 * and paths. Names go into one shared arena and device numbers into a table, so a node holds only
 * an offset and an index. Reading a node's metadata therefore needs the table that gave out its
 * index.
 */
#include "watch/tree_listing.h"

#include "base/paths.h"

namespace vorn {

uint16_t DeviceTable::indexOf(dev_t dev) {
  MutexLock lock(mu);
  for (size_t i = 0; i < devs.size(); ++i)
    if (devs[i] == dev) return static_cast<uint16_t>(i);
  // Devices are only appended, so an index already stored in a node keeps its meaning.
  devs.push_back(dev);
  return static_cast<uint16_t>(devs.size() - 1);
}

dev_t DeviceTable::at(uint16_t i) {
  MutexLock lock(mu);
  return devs[i];
}

void SetNodeStat(Node& node, const struct stat& st, BirthTag birth, uint16_t dev) {
  SetNodeMeta(node, EntryMeta::Of(st, birth), dev);
}

EntryMeta MetaOf(const Node& node, DeviceTable& devices) {
  return EntryMeta{.size = node.size,
                   .mtimeNs = node.mtimeNs,
                   .dev = static_cast<uint64_t>(devices.at(node.dev)),
                   .ino = node.ino,
                   .mode = node.mode,
                   .birth = node.birth};
}

void SetNodeMeta(Node& node, const EntryMeta& meta, uint16_t dev) {
  node.ino = meta.ino;
  node.birth = meta.birth;
  node.mtimeNs = meta.mtimeNs;
  node.size = meta.size;
  node.mode = static_cast<uint16_t>(meta.mode);
  node.dev = dev;
}

uint32_t TreeListing::append(std::string_view name, const struct stat& st, BirthTag birth,
                             uint16_t dev, uint8_t flags, uint32_t parent) {
  Node node;
  node.parent = parent;
  // Taken before the name is appended below, so it marks where the name will start.
  node.nameOff = static_cast<uint32_t>(names.size());
  node.nameLen = static_cast<uint8_t>(name.size());
  SetNodeStat(node, st, birth, dev);
  node.flags = flags;
  names.append(name);
  // May move the array: references to nodes don't survive an append.
  nodes.push_back(node);
  return static_cast<uint32_t>(nodes.size() - 1);
}

std::string TreeListing::pathOf(uint32_t i, const std::vector<std::string>& rootPaths) const {
  std::vector<uint32_t> chain;
  while (nodes[i].parent != kNone) {
    chain.push_back(i);
    i = nodes[i].parent;
  }
  size_t r = std::find(rootNodes.begin(), rootNodes.end(), i) - rootNodes.begin();
  std::string p = rootPaths[r];
  // The climb collected names from the bottom up: for /w/a/b under /w, chain holds b, a, and is
  // read backwards.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) AppendComponent(p, name(*it));
  return p;
}

}  // namespace vorn
