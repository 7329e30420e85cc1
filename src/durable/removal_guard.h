// Durable mode's removal guard: sees every round's removals before they are handed on and holds
// those that look like an accident rather than a user's deletion, so the mirror keeps its copies.
// Each removal is judged under the innermost watched folder that holds it. It is held when
//  - the nearest folder above it that is still there lies on another device than before (a disk
//    unmounted or replaced), or is now an empty folder in place of the one listed before (a
//    mount point left behind);
//  - the round removes every entry of its watched folder;
//  - the round removes more than half of its watched folder's entries: at the first round after
//    a start, whatever their number; in later rounds only when that is at least
//    kRunningHalfRuleFloor entries, so deleting a subfolder by hand in a small tree is mirrored
//    at once;
//  - it was held before: a hold lasts, over any number of starts, until it is accepted for its
//    watched folder through the accept file (HeldRemoval in state/held_removals.h);
//  - removals beneath it are held (a folder's removal would take their copies along);
//  - at the first round, it lies under a folder that a damaged held file may have held
//    removals for (see HoldAll).
// Held removals stay in the watcher's reference as present, so every round finds them again,
// and follow a folder the round moves (Moved); they are kept in the held file, not in the saved
// listing.
//
// Judge and Moved run on the polling thread inside a round; HeldAt on the event loop thread;
// HeldPaths and HeldCount on the polling thread or, before polling starts and after it ended,
// on the main thread. One lock guards the state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "state/held_removals.h"
#include "watch/round_removals.h"

namespace vorn {

class TreeWatcher;

class RemovalGuard {
 public:
  static constexpr size_t kRunningHalfRuleFloor = 50;

  // Removals held at the first round whatever the rules say: every one under these folders,
  // for this reason (a held file that could not be read may have held any of them).
  struct HoldAll {
    std::vector<std::string> folders;
    std::string reason;
  };

  // held: what the held file had at start. acceptHint: how the log tells the operator to accept
  // ("vornfilesync -accept-removals <folder>" plus the options the service was started with).
  RemovalGuard(std::string stateDir, std::vector<HeldRemoval> held, std::string acceptHint = {},
               HoldAll holdAll = {});

  void Judge(RoundRemovals& round);

  // The round has moved held entries along with their folder (old path, new path): the holds
  // follow, in the held file too.
  void Moved(const std::vector<std::pair<std::string, std::string>>& moves);

  // Whether the removal of path, or of anything beneath it, is held: a removal the mirror would
  // make on its own there (a start's check of a copy whose source is gone) must wait as well.
  bool HeldAt(const std::string& path) const;

  // Whether an accept file was taken and everything it let through has left the watcher's
  // reference: call with the event loop done with every event handed to it.
  bool AcceptanceDelivered(const TreeWatcher& watcher) const;
  // Forgets what the accept file let through (rewriting the held file) and removes the file,
  // unless it was replaced meanwhile; after the listing was saved.
  void FinishAcceptance();

  // Marks the end of the first round: later holds are judged as running rounds.
  void RoundEnded() EXCLUDES(mu) {
    MutexLock lock(mu);
    firstRoundDone = true;
  }

  std::unordered_set<std::string> HeldPaths() const;
  std::vector<HeldRemoval> Held() const;
  size_t HeldCount() const;

  std::string AcceptPath() const { return dir + "/" + std::string(kAcceptRemovalsFile); }

 private:
  std::optional<std::string> reasonFor(const RoundRemovals& round, const RoundRemovals::Removal& r,
                                       size_t folder, const std::vector<size_t>& removedOwn,
                                       const std::vector<size_t>& ownBefore) REQUIRES(mu);
  struct OwnCounts;
  struct Verdict;
  // Judge's steps, in order. First the accept file, when it is there and not yet taken.
  std::optional<Acceptance> takeAcceptance() REQUIRES(mu);
  OwnCounts countOwn(const RoundRemovals& round) const REQUIRES(mu);
  // Holds or lets through each removal by the rules, the earlier holds and the accept file.
  void judgeEach(RoundRemovals& round, const OwnCounts& own,
                 const std::optional<Acceptance>& accept, Verdict& verdict) REQUIRES(mu);
  // Holds the removal of a folder beneath which a removal is held.
  void holdAboveHeld(RoundRemovals& round, const OwnCounts& own,
                     const std::optional<Acceptance>& accept, Verdict& verdict) REQUIRES(mu);
  bool heldBeneath(const RoundRemovals& round, const Verdict& verdict,
                   const std::string& path) const REQUIRES(mu);
  // Keeps the earlier holds the round did not list again; counts those it did.
  void keepUnlisted(const RoundRemovals& round, Verdict& verdict) REQUIRES(mu);
  void logVerdict(const Verdict& verdict) REQUIRES(mu);
  void write() REQUIRES(mu);
  std::string hint(const std::string& folder) const;

  const std::string dir;
  const std::string acceptHint;
  mutable Mutex mu;
  std::map<std::string, HeldRemoval> held GUARDED_BY(mu);      // by path
  std::map<std::string, HeldRemoval> released GUARDED_BY(mu);  // accepted, not yet delivered
  // The accept file whose acceptance is under way.
  std::optional<EntryMeta> taken GUARDED_BY(mu);
  std::map<std::string, size_t> logged GUARDED_BY(mu);  // held count per folder as last logged
  bool firstRoundDone GUARDED_BY(mu) = false;
  HoldAll holdAll GUARDED_BY(mu);  // until the first round has judged
  std::vector<std::string> folders
      GUARDED_BY(mu);  // the watched folders, as the last round had them
};

}  // namespace vorn
