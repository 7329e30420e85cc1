// The listing of a round in WatchMode::kAuto: kernel notifications (FolderNotifier) name the
// folders that changed, and a round lists those, the folders without a watch and the subtrees
// that appeared, copying the rest from the reference (ListingRefresh) or patching the reference
// in place where only a few folders changed. It also runs the safety listing, which reads every
// folder once per rescan period in slices, one slice a round, and keeps the replaced
// reference's arrays as the next listing's to fill.
//
// Owned by a TreeWatcher and called with its round lock held, so by one thread at a time; the
// hook WatchBeforeRead gives runs on the walk's worker threads, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "watch/folder_notifier.h"
#include "watch/listing_refresh.h"
#include "watch/tree_listing.h"

namespace vorn {

struct RoundSettings;

// What a round compares with the reference: a listing of its own, or the reference patched in
// place, or nothing when nothing can have changed.
struct RoundListing {
  std::unique_ptr<TreeListing> listing;  // or null
  std::unique_ptr<ListingPatch> patch;   // the reference patched in place, or null
  // Per node of the listing (or of the patched reference): everything beneath it was copied
  // from the reference, so the comparison skips it. Empty: compare everything.
  std::vector<bool> verbatim;

  bool Empty() const { return !listing && !patch; }
};

class NotifiedListing {
 public:
  // referenceMu: the lock the reference's readers hold; taken while the reference is patched.
  NotifiedListing(Mutex& referenceMu, DeviceTable& devices);
  ~NotifiedListing();
  NotifiedListing(const NotifiedListing&) = delete;
  NotifiedListing& operator=(const NotifiedListing&) = delete;

  // Settings, as TreeWatcher's of the same names.
  void SetRescanPeriod(std::chrono::seconds period);
  void SetSliceEntries(size_t entries);
  void SetAddWatch(FolderNotifier::AddWatchFn addWatch);
  std::chrono::nanoseconds LastPassCost() const { return lastPassCost; }
  std::chrono::nanoseconds RescanPeriod() const { return period; }

  // Opens the notification instance unless it is open; fails when the kernel gives none.
  Status Open();
  bool IsOpen() const { return notifier != nullptr; }

  // A whole listing of the watched folders (rootPaths) is about to be walked, once Open
  // succeeded: the hook gives each folder its watch before the walk reads it.
  std::function<void(const std::string&)> WatchBeforeRead(std::vector<std::string> rootPaths);
  // After that walk, failed or not: the folders it could not watch are listed every round.
  void WalkEnded();
  // After that walk succeeded: reference is the new reference, and cost the CPU it took. The
  // notifications since cover every change from now; a pass of the safety listing begins.
  void WalkListed(const TreeListing& reference, std::chrono::nanoseconds cost);
  // The reference was replaced by one not listed here: the next round lists everything.
  void ListEverythingNext();
  // The reference was built whole (not patched) and holds this many entries.
  void ReferenceBuiltWhole(size_t entries) { compactEntries = entries; }

  // Starts a round.
  void BeginRound();
  // The round's listing. holdsCarried: the reference holds what a listing would not (entries
  // held back and carried); replaysDue: moves held back wait to be reported again.
  Result<RoundListing> List(TreeListing& reference, const RoundSettings& settings,
                            bool holdsCarried, bool replaysDue);
  // Folders to list again in the next round, whatever the notifications say.
  void ListAgain(const std::vector<std::string>& folders);
  // The reference the round replaced: its arrays are the next listing's to fill.
  void KeepSpare(std::unique_ptr<TreeListing> replaced) { spare = std::move(replaced); }
  // Ends the round. reference: the reference now; replaced: the round replaced it; caughtUp:
  // the round handed on every change it found.
  void EndRound(const TreeListing& reference, bool replaced, bool caughtUp);
  // Folders were notified while the round listed wide (a slice or everything): the next round
  // should follow without the pause.
  bool DueAtOnce() const { return notifiedMeanwhile; }

 private:
  // everything: list every folder again; else the folders named, and a slice in a slice round.
  Result<RoundListing> refresh(TreeListing& reference, const RoundSettings& settings,
                               bool everything, bool holdsCarried);
  // The folders at or beneath which a refresh that is not of everything may list a folder.
  std::unordered_set<std::string> foldersToSearch(const TreeListing& reference,
                                                  const RoundSettings& settings) const;
  // Whether the round patches the reference rather than listing beside it.
  bool patchesInPlace(const TreeListing& reference, bool everything, bool holdsCarried) const;
  // root: path is a watched folder, whose own link is followed.
  void watchFolder(const std::string& path, bool root);
  // What becomes of a folder whose watch could not be added.
  void notWatched(const std::string& path, FolderNotifier::Outcome outcome, const Error& err);
  // Starts a pass of the safety listing over a reference of this many entries; lastCost: the
  // CPU time the previous pass took.
  void startPass(size_t entries, std::chrono::steady_clock::time_point start,
                 std::chrono::nanoseconds lastCost);
  // Whether the folder at path belongs to the slice the pass lists next.
  bool inSlice(const std::string& path) const;
  // After a wide round that handed on everything: whether folders were notified meanwhile.
  void checkNotifiedMeanwhile(bool caughtUp);
  // Gives the spare listing back when no round has filled it for kSpareKept.
  void dropSpare();

  Mutex& referenceMu;
  DeviceTable& devices;
  FolderNotifier::AddWatchFn addWatchForTesting;
  std::unique_ptr<FolderNotifier> notifier;
  std::unordered_set<std::string> pending;    // folders to list again in the next round
  std::unordered_set<std::string> unwatched;  // folders listed in every round: no watch
  bool fullNext = true;                       // the next round lists everything
  bool limitLogged = false;

  // The walk's worker threads report the folders they could not watch here.
  struct Refused {
    std::string path;
    FolderNotifier::Outcome outcome;
    Error err;
  };
  Mutex walkMu;
  std::vector<Refused> refused GUARDED_BY(walkMu);

  // The safety listing: the pass that began at passStart lists slice sliceNext of sliceCount
  // at passStart + period * (sliceNext + 1) / sliceCount. A folder's slice is where the hash
  // of its path falls, so it keeps about its place in the period when the slice count changes.
  std::chrono::seconds rescanOverride{0};
  size_t entriesPerSlice;
  std::chrono::nanoseconds period;
  std::chrono::steady_clock::time_point passStart;
  uint32_t sliceCount = 1;
  uint32_t sliceNext = 0;
  std::chrono::nanoseconds passCost{0};  // CPU of its slice rounds so far
  std::chrono::nanoseconds lastPassCost{0};

  // This round.
  std::chrono::nanoseconds roundCpuStart{0};
  bool catchingUp = false;  // it follows a wide round at once and lists no slice
  bool sliceRound = false;  // it lists a slice
  bool wideRound = false;   // ... a slice or everything
  // Folders were notified while a wide round listed: the next round follows without the pause.
  bool notifiedMeanwhile = false;

  // The reference a round replaced, whose arrays the next refresh fills again; given back once
  // no round has listed anything for kSpareKept.
  std::unique_ptr<TreeListing> spare;
  std::chrono::steady_clock::time_point spareUsed;
  static constexpr std::chrono::seconds kSpareKept{10};
  // Entries of the reference when it was last built whole: the replaced children that patches
  // leave behind are dropped by the next whole listing, due once they pass a share of these.
  size_t compactEntries = 0;
};

}  // namespace vorn
