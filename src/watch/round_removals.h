// The removals a round is about to hand on, shown to a caller that may hold some of them back
// (durable mode's removal guard), with what it needs to judge them: how an entry looked in the
// reference (before the round) and in the round's listing (now), and how many entries a folder
// had before. Built and used on the polling thread inside a round; the views die with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/listed_entry.h"
#include "watch/tree_listing.h"

namespace vorn {

// How an entry stands in one of the two listings.
struct EntryState : EntryMeta {
  uint32_t children = 0;  // listed entries directly inside it
};

class RoundRemovals {
 public:
  struct Removal : EntryMeta {
    std::string path;   // absolute and clean
    bool hold = false;  // set by the guard: the removal stays pending and comes again
  };

  // nowRedirects: now is seen through them (see ChildRedirects), or null.
  RoundRemovals(const TreeListing& ref, const TreeListing& now,
                const std::vector<std::string>& rootPaths, DeviceTable& devices,
                const ChildRedirects* nowRedirects = nullptr)
      : ref(ref), now(now), rootPaths(rootPaths), devices(devices), nowRedirects(nowRedirects) {}

  std::vector<Removal> removals;

  const std::vector<std::string>& WatchedFolders() const { return rootPaths; }
  std::optional<EntryState> Before(std::string_view path) const {
    return stateIn(ref, path, nullptr);
  }
  std::optional<EntryState> Now(std::string_view path) const {
    return stateIn(now, path, nowRedirects);
  }
  // Listed entries beneath folder in the reference, the folder itself not counted.
  size_t EntriesBefore(std::string_view folder) const;

 private:
  std::optional<EntryState> stateIn(const TreeListing& l, std::string_view path,
                                    const ChildRedirects* redirects) const;
  const TreeListing& ref;
  const TreeListing& now;
  const std::vector<std::string>& rootPaths;
  DeviceTable& devices;
  const ChildRedirects* const nowRedirects;
};

// Finds the node of a path in a listing (kNone when it has none). rootPaths: the watched folders
// in l.rootNodes order; redirects: l is seen through them, or null.
uint32_t FindNode(const TreeListing& l, const std::vector<std::string>& rootPaths,
                  std::string_view path, const ChildRedirects* redirects = nullptr);

}  // namespace vorn
