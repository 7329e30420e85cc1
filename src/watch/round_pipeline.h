// The steps of a round between its listing and its new reference, as free functions over one
// RoundView and the RoundChanges they fill in turn: compare the listings, show the removals to
// the removal guard, put last round's held moves back in, select what the cap lets through,
// deliver it, hold back the rest, and tell how the reference changed. TreeWatcher::Round calls
// them in that order on the polling thread; they keep no state of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "watch/exclude_set.h"
#include "watch/listed_entry.h"
#include "watch/listing_differ.h"
#include "watch/listing_walk.h"
#include "watch/round_removals.h"
#include "watch/tree_listing.h"
#include "watch/tree_watcher.h"

namespace vorn {

// What a round needs of the settings, copied under the lock so the round runs without it.
struct RoundSettings {
  int cap;
  uint64_t mask;
  std::vector<std::string> rootPaths;
  std::vector<bool> walked;  // false where another watched folder's listing covers it
  NameTest passes;           // the name filters as one plain test: the listing never calls back
  std::shared_ptr<const ExcludeSet> excludes;  // or null
  size_t expected;                             // entries of the reference

  bool Delivers(EventOp op) const { return (mask >> static_cast<int>(op)) & 1; }
};

// The error of a round that finds a watched folder gone.
extern const Error kWatchedFolderDeleted;

// Fails with kWatchedFolderDeleted when a watched folder is gone; otherwise tells whether every
// watched folder's own metadata is as ref has it.
Result<bool> WatchedFoldersAsListed(const TreeListing& ref,
                                    const std::vector<std::string>& rootPaths,
                                    DeviceTable& devices);

// One round's two listings and what tells their paths and entries apart.
struct RoundView {
  TreeListing& ref;                 // the reference the round compares with
  TreeListing* now;                 // the round's listing, or ref itself patched in place
  const ChildRedirects* redirects;  // now is seen through them (ref patched in place), or null
  const RoundSettings& settings;
  DeviceTable& devices;
  bool startRound;  // the first round to compare with a seeded reference

  std::string refPath(uint32_t node) const { return ref.pathOf(node, settings.rootPaths); }
  std::string nowPath(uint32_t node) const { return now->pathOf(node, settings.rootPaths); }
};

// A move held back beneath a folder that moved, whose entry followed the folder to just its
// own new place: the reference has it there already, and the next round reports it as it was.
struct HeldMove {
  std::string from, to;
  EventOp op;
};

// The moves a round reports again (see HeldMove): changes[first, first + from.size()) pair the
// entry's node in the reference and in the listing, both at its new place.
struct Replayed {
  size_t first = 0;
  std::vector<std::string> from;

  bool has(size_t k) const { return k >= first && k - first < from.size(); }
  const std::string* oldPath(size_t k) const { return has(k) ? &from[k - first] : nullptr; }
};

// What a round found and what becomes of it; deliver and held index changes.
struct RoundChanges {
  std::vector<Change> changes;
  // Pairs (reference node, listing node) that changed only in fields no event tells.
  std::vector<std::pair<uint32_t, uint32_t>> quiet;
  Replayed replayed;
  std::vector<size_t> deliver, held;
};

// Where the entries a round carries beneath a folder it moved are kept: at the folder's new
// place (see RebuildReference).
struct MovedPlaces {
  const TreeListing& ref;
  const TreeListing& now;
  const std::unordered_map<uint32_t, uint32_t>& moves;  // ref folder -> now folder
  const std::vector<std::string>& rootPaths;

  // The new path of ref's entry at refNode when a folder above it moved, else empty.
  std::string PlaceOf(uint32_t refNode) const;
};

// The changes between the view's listings. verbatim: see DiffListings (empty for none);
// withQuiet: also the quiet pairs, for a reference observer.
RoundChanges CompareRound(const RoundView& view, const std::vector<bool>& verbatim, bool withQuiet);

// Shows the round's removals to the guard (none: nothing is held) and takes those it holds out
// of the changes; they are returned, to be held back after delivery (see HoldGuarded).
std::vector<Change> TakeGuardedRemovals(RoundChanges& round, const RoundView& view,
                                        RoundListener* guard);

// Puts last round's held moves (taken from replays) into the changes, ahead of the round's own
// moves, where the entry is still the one the reference has at its new place; one that changed
// since is reported as the comparison finds it.
void ReplayHeldMoves(RoundChanges& round, const RoundView& view, std::vector<HeldMove>& replays);

// Tells moves from renames and splits the changes at the cap into deliver and held. The cap
// counts only kinds that pass the filter; what it holds back stays pending.
void SelectDeliveries(RoundChanges& round, const RoundView& view);

// Hands the selected changes to sink in order; what it refuses joins the held ones.
void Deliver(RoundChanges& round, const RoundView& view, const TreeWatcher::EventSink& sink);

// Replayed moves the cap or the sink held back again wait for the next round as they are: they
// leave held for replays.
void KeepHeldReplays(RoundChanges& round, const RoundView& view, std::vector<HeldMove>& replays);

// Appends the removals the guard holds to the held changes.
void HoldGuarded(RoundChanges& round, std::vector<Change> guarded);

// Keeps the previous state of every held change so the next round finds it again: writes,
// mode changes and creations by reverting the listing, removals and moves by flagging the
// reference's entry for carrying. A change of the start's listing keeps that mark on the node
// the next round compares with. Returns whether anything must be carried.
bool HoldBack(const RoundChanges& round, const RoundView& view);

// The folders the round moved or renamed and did not hold back (reference node -> listing
// node): what the carry-over lets their carried entries follow, removals the guard holds
// included (the observer is told where those went, see ReferenceChanges::heldMoved, so the
// guard knows them by their new path).
std::unordered_map<uint32_t, uint32_t> FolderMoves(const RoundChanges& round,
                                                   const TreeListing& ref);

// Held moves to just where their folder's move took them: they follow the folder, so a later
// start finds them where the destination has them; appended to replays, so the next round
// still reports them as they were.
void FollowFolderMoves(const RoundChanges& round, const RoundView& view, const MovedPlaces& moved,
                       std::vector<HeldMove>& replays);

// The folders to list again next round rather than copy: those that list the entries held back
// in the reference as they were, which is not what the disk holds. A carried removal may sit
// under placeholder folders, so all folders above it are.
std::vector<std::string> FoldersOfHeld(const RoundChanges& round, const MovedPlaces& moved);

// How the round changes the reference, once HoldBack has run: every change but the held
// removals, moves and creations (their old state stays), writes and mode changes as the listing
// has them (held ones reverted there), and the quiet pairs.
ReferenceChanges ReferenceChangesOf(const RoundChanges& round, const RoundView& view,
                                    const MovedPlaces& moved);

}  // namespace vorn
