// Compares two listings of the same watched folders and names the changes between them, with
// removals and creations of the same file paired into renames. It knows nothing of delivery:
// no cap, no operation filter, no paths. Pure function of its inputs; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "watch/file_event.h"
#include "watch/tree_listing.h"

namespace vorn {

struct Change {
  EventOp op;
  // Old node (in the reference) and new node, kNone where the kind has none. A Create's old node
  // is the reference's unlisted node at the same path when it has one (a creation held back).
  uint32_t o, n;
};

// The changes from ref to now, in delivery order: Write and Chmod for entries in both (Write
// first when both apply), then Rename for each removal paired with a creation of the same file
// (the caller tells a Move from a Rename by the paths), then the creations and removals left.
// A path whose file was replaced by a removed path's file (renamed onto it) is a Write even when
// both look the same in size, time and birth.
// verbatim, when given, marks nodes of now whose everything beneath is a copy of the same
// path's in ref: there is nothing to find, and the comparison does not go in. quiet, when not
// null, receives the pairs (old node, new node) that differ in a field a saved listing keeps
// (size, inode, device, birth) but give no change above. nowRedirects, when given: now is seen
// through them (see ChildRedirects), so ref and now may be one listing patched in place.
std::vector<Change> DiffListings(const TreeListing& ref, const TreeListing& now,
                                 const std::vector<bool>* verbatim = nullptr,
                                 std::vector<std::pair<uint32_t, uint32_t>>* quiet = nullptr,
                                 const ChildRedirects* nowRedirects = nullptr);

}  // namespace vorn
