// One entry of a watcher's listing as durable mode saves it, and a round's changes to the
// listing: plain data, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/entry_meta.h"

namespace vorn {

// One listed entry: its metadata and its path.
struct ListedEntry : EntryMeta {
  std::string_view path;  // absolute and clean
};

// How one round changed the reference: entries that appeared or changed, with their new state,
// and paths that left it. No path is in both.
struct ReferenceChanges {
  struct Entry : EntryMeta {
    std::string path;
  };
  std::vector<Entry> set;
  std::vector<std::string> removed;
  // Held changes carried along to the new place of a folder the round moved (old path, new
  // path); each is in removed and set as well.
  std::vector<std::pair<std::string, std::string>> heldMoved;
  bool empty() const { return set.empty() && removed.empty(); }
};

}  // namespace vorn
