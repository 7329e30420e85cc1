// Carry-over of changes held back by the per-round cap: builds the next reference from the new
// listing plus the old entries of undelivered removals and moves, so that a later round finds
// them again. Pure function of its inputs; any thread.
#pragma once

#include <memory>

#include "watch/tree_listing.h"

namespace vorn {

// ref: the reference of the round, its undelivered removals and moves flagged kCarry. now: the
// round's listing, already reverted where it held back writes, mode changes and creations.
// Carried entries keep their old place, under placeholder folders (no flags) where their folder
// is gone; a placeholder with nothing carried beneath it is kGone.
std::unique_ptr<TreeListing> RebuildReference(const TreeListing& ref, const TreeListing& now);

}  // namespace vorn
