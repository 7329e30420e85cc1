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
//    watched folder through the accept file (HeldRemoval in state/held_removals.h).
// Held removals stay in the watcher's reference as present, so every round finds them again;
// they are kept in the held file, not in the saved listing.
//
// Judge runs on the polling thread inside a round; Settle, HeldPaths and HeldCount on the
// polling thread or, before polling starts and after it ended, on the main thread. One lock
// guards the state.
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
#include <vector>

#include "base/mutex.h"
#include "state/held_removals.h"
#include "watch/round_removals.h"

namespace vorn {

class TreeWatcher;

class RemovalGuard {
 public:
  static constexpr size_t kRunningHalfRuleFloor = 50;

  // held: what the held file had at start. acceptHint: how the log tells the operator to accept
  // ("vornfilesync -accept-removals <folder>" plus the options the service was started with).
  RemovalGuard(std::string stateDir, std::vector<HeldRemoval> held, std::string acceptHint = {});

  void Judge(RoundRemovals& round);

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
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileId&) const = default;
  };
  std::optional<std::string> reasonFor(const RoundRemovals& round, const RoundRemovals::Removal& r,
                                       size_t folder, const std::vector<size_t>& removedOwn,
                                       const std::vector<size_t>& ownBefore) REQUIRES(mu);
  void write() REQUIRES(mu);
  std::string hint(const std::string& folder) const;

  const std::string dir;
  const std::string acceptHint;
  mutable Mutex mu;
  std::map<std::string, HeldRemoval> held GUARDED_BY(mu);      // by path
  std::map<std::string, HeldRemoval> released GUARDED_BY(mu);  // accepted, not yet delivered
  // The accept file whose acceptance is under way.
  std::optional<FileId> taken GUARDED_BY(mu);
  std::map<std::string, size_t> logged GUARDED_BY(mu);  // held count per folder as last logged
  bool firstRoundDone GUARDED_BY(mu) = false;
};

}  // namespace vorn
