// One entry of a watcher's listing as durable mode saves it, and a round's changes to the
// listing: plain data, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// One listed entry: a path with the metadata the comparison needs.
struct ListedEntry {
  std::string_view path;  // absolute and clean
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint16_t birth = 0;  // the birth time's tag (watch/entry_stat.h); 0 when unknown
};

// How one round changed the reference: entries that appeared or changed, with their new state,
// and paths that left it. No path is in both.
struct ReferenceChanges {
  struct Entry {
    std::string path;
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t mtimeNs = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint16_t birth = 0;
  };
  std::vector<Entry> set;
  std::vector<std::string> removed;
  // Held changes carried along to the new place of a folder the round moved (old path, new
  // path); each is in removed and set as well.
  std::vector<std::pair<std::string, std::string>> heldMoved;
  bool empty() const { return set.empty() && removed.empty(); }
};

}  // namespace vorn
