// A listing as a flat list of entries and back: what durable mode saves between runs and seeds
// the next run's reference from. Pure functions of their inputs; whoever holds the listing
// guards it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "watch/listed_entry.h"
#include "watch/tree_listing.h"

namespace vorn {

// Calls fn for every listed entry of l, folders before what they hold. rootPaths: the watched
// folders in l.rootNodes order. The path fn sees is valid during the call only.
void VisitListing(const TreeListing& l, const std::vector<std::string>& rootPaths,
                  DeviceTable& devices, const std::function<void(const ListedEntry&)>& fn);

// The listing these entries describe, as if they had been listed under the watched folders
// rootPaths (walked[r] false: another folder's listing covers it). Entries outside the watched
// folders are ignored; a folder of an entry that is missing from the list becomes a folder the
// name filters leave out.
std::unique_ptr<TreeListing> ListingFromEntries(const std::vector<ListedEntry>& entries,
                                                const std::vector<std::string>& rootPaths,
                                                const std::vector<bool>& walked,
                                                DeviceTable& devices);

// What ListingFromEntries makes of entries that name current's listed entries one by one in
// VisitListing's order (their metadata may differ), made from current's shape without looking
// a path up: a start whose saved listing still matches the tree seeds a million entries. Null
// when the entries do not follow current so, or a watched folder lies within another one.
std::unique_ptr<TreeListing> ListingFromEntriesLike(const TreeListing& current,
                                                    const std::vector<ListedEntry>& entries,
                                                    const std::vector<std::string>& rootPaths,
                                                    const std::vector<bool>& walked,
                                                    DeviceTable& devices);

}  // namespace vorn
