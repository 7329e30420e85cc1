// Compares two listings of the same watched folders and names the changes between them, with
// removals and creations of the same file paired into renames. It knows nothing of delivery:
// no cap, no operation filter, no paths. Pure function of its inputs; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "watch/file_event.h"
#include "watch/tree_listing.h"

namespace vorn {

struct Change {
  EventOp op;
  uint32_t o, n;  // old node (in the reference) and new node, kNone where the kind has none
};

// The changes from ref to now, in delivery order: Write and Chmod for entries in both (Write
// first when both apply), then Rename for each removal paired with a creation of the same file
// (the caller tells a Move from a Rename by the paths), then the creations and removals left.
std::vector<Change> DiffListings(const TreeListing& ref, const TreeListing& now);

}  // namespace vorn
