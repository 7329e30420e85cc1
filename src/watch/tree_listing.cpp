#include "watch/tree_listing.h"

#include "base/paths.h"

namespace vorn {

uint16_t DeviceTable::indexOf(dev_t dev) {
  MutexLock lock(mu);
  for (size_t i = 0; i < devs.size(); ++i)
    if (devs[i] == dev) return static_cast<uint16_t>(i);
  devs.push_back(dev);
  return static_cast<uint16_t>(devs.size() - 1);
}

dev_t DeviceTable::at(uint16_t i) {
  MutexLock lock(mu);
  return devs[i];
}

void SetNodeStat(Node& node, const struct stat& st, BirthTag birth, uint16_t dev) {
  node.ino = st.st_ino;
  node.birth = birth;
  node.mtimeNs = ToNanos(st.st_mtim);
  node.size = st.st_size;
  node.mode = static_cast<uint16_t>(st.st_mode);
  node.dev = dev;
}

uint32_t TreeListing::append(std::string_view name, const struct stat& st, BirthTag birth,
                             uint16_t dev, uint8_t flags, uint32_t parent) {
  Node node;
  node.parent = parent;
  node.nameOff = static_cast<uint32_t>(names.size());
  node.nameLen = static_cast<uint8_t>(name.size());
  SetNodeStat(node, st, birth, dev);
  node.flags = flags;
  names.append(name);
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
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) AppendComponent(p, name(*it));
  return p;
}

int64_t ToNanos(const struct timespec& ts) {
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

struct timespec FromNanos(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

}  // namespace vorn
