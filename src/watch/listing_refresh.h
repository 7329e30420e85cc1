// Builds a round's listing from the reference by listing again only the folders that may have
// changed: the folders it is told to list, and every folder that appeared (new, or another
// folder now at that path) with everything beneath it. The rest is copied from the reference
// in the order it was listed, so the result is the listing a full walk would give as long as
// the folders not named are unchanged on disk. It knows nothing of notifications: it is given
// plain functions. Serial; one refresh per round, on the polling thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "watch/listing_walk.h"
#include "watch/tree_listing.h"

namespace vorn {

// What ListingRefresh::patch added to the reference: the view before is the reference as it was,
// the view after is seen through redirects (see ChildRedirects) until Commit makes it the only one.
struct ListingPatch {
  ChildRedirects redirects;        // folder listed again -> its stand-in
  std::vector<uint32_t> linked;    // new nodes of unchanged folders, holding their old children
  std::vector<uint32_t> searched;  // of those, the ones with a folder listed again beneath
  std::vector<uint32_t> above;     // reference folders on the way to a folder listed again
  std::vector<uint32_t> vanished;  // reference folders no longer at their path
  size_t nodesBefore = 0;

  // Per node, whether the comparison of the two views can skip everything beneath it.
  std::vector<bool> Verbatim(size_t nodes) const;
  // Makes the view after the patch the listing's only one; the old children it replaced stay
  // in the arrays as kGone nodes that no folder points to.
  void Commit(TreeListing& l) const;
};

class ListingRefresh {
 public:
  using FolderTest = std::function<bool(const std::string& path)>;
  using FolderHook = std::function<void(const std::string& path)>;

  // relist: whether a folder known from the reference must be listed again. beforeListing: runs
  // before a folder is read from disk (so a watch can be in place first). vanished: runs for
  // each folder of the reference that is no longer at its path.
  // excludes: the entries left out whole (never descended into), or null.
  // relistBeneath, when given: whether relist may hold for a folder at or beneath path. Where
  // it does not, an unchanged folder's subtree is copied whole, without its paths, and marked
  // verbatim.
  ListingRefresh(const TreeListing& ref, NameTest passes, DeviceTable& devices, FolderTest relist,
                 FolderHook beforeListing, FolderHook vanished,
                 const ExcludeSet* excludes = nullptr, FolderTest relistBeneath = {});

  // As ListingWalk::run, for the same roots the reference was listed with. reuse: a listing no
  // longer needed whose arrays are filled again; their pages are resident already, while fresh
  // ones each cost the kernel a zeroing that dwarfs the copy itself. Null: new arrays.
  Result<std::unique_ptr<TreeListing>> run(const std::vector<std::string>& rootPaths,
                                           const std::vector<bool>& walked,
                                           std::unique_ptr<TreeListing> reuse = nullptr);

  // After run: per node of its listing, whether everything beneath it was copied from the
  // reference's node at the same path (for DiffListings).
  const std::vector<bool>& verbatim() const { return copiedWhole; }

  // The listing run would give, made in place: target must be the reference given to the
  // constructor, and relistBeneath must be given. Only the folders listed again are read and
  // only their new entries appended, so the cost follows them rather than the tree. Nothing
  // when the watched folders themselves changed or a folder could not be listed: run then
  // gives the listing (or the error) instead. The reference's old view is untouched either way.
  std::optional<ListingPatch> patch(TreeListing& target, const std::vector<std::string>& rootPaths,
                                    const std::vector<bool>& walked);

 private:
  Status folder(uint32_t idx, uint32_t o, std::string& path, uint32_t depth);
  Status listFromDisk(uint32_t idx, uint32_t o, std::string& path, uint32_t depth);
  Status descend(uint32_t idx, uint32_t o, std::string& path, uint32_t depth, bool copied);
  void copyChildren(uint32_t idx, uint32_t o);
  void copySubtree(uint32_t idx, uint32_t o);
  void vanish(uint32_t o, std::string& path);
  uint16_t devIndex(dev_t dev);
  // Patching: a folder of the reference reached through unchanged folders (both views share it).
  Status shared(uint32_t x, std::string& path, uint32_t depth);
  Status sharedChildren(uint32_t x, std::string& path, uint32_t depth);

  const TreeListing& ref;
  const NameTest passes;
  DeviceTable& devices;
  const FolderTest relist;
  const FolderHook beforeListing;
  const FolderHook vanished;
  const ExcludeSet* const excludes;
  const FolderTest relistBeneath;
  std::vector<uint32_t> copiedRoots;
  std::vector<bool> copiedWhole;
  std::unique_ptr<TreeListing> owned;
  TreeListing* out = nullptr;  // owned, or the reference itself while patching
  std::optional<ListingPatch> patching;
  std::vector<char> buf;
  dev_t lastDev = 0;
  uint16_t lastDevIdx = 0;
  bool hasDev = false;
};

}  // namespace vorn
