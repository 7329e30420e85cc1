// Carry-over of changes held back by the per-round cap: builds the next reference from the new
// listing plus the old entries of undelivered removals and moves, so that a later round finds
// them again. Pure function of its inputs; any thread.
#pragma once

#include <memory>
#include <unordered_map>

#include "watch/tree_listing.h"

namespace vorn {

// ref: the reference of the round, its undelivered removals and moves flagged kCarry. now: the
// round's listing, already reverted where it held back writes, mode changes and creations.
// Carried entries keep their old place, under placeholder folders (no flags) where their folder
// is gone; a placeholder with nothing carried beneath it is kGone.
//
// moves, when given: the folders the round moved or renamed and did not hold back, as reference
// node -> node of now. What is carried beneath such a folder follows it to its new place, so a
// later round (or a later start, from the saved listing) reports it where the destination holds
// it now. A move whose new place the new listing shares with another folder of the old one is
// left out (its carried entries keep their old place); on return moves holds only those followed.
std::unique_ptr<TreeListing> RebuildReference(
    const TreeListing& ref, const TreeListing& now,
    std::unordered_map<uint32_t, uint32_t>* moves = nullptr);

}  // namespace vorn
