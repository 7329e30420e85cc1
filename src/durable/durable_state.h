// Durable mode's state folder: the watcher's reference listing as last saved, the change log
// that follows it round by round (state/listing_log.h), and the journal of files whose copy or
// upload has not yet succeeded. At start the saved listing with its log replayed becomes the
// watcher's reference, so changes made while the service was stopped come as ordinary events.
// While running, each round's changes to the reference are appended to the log, which costs
// what changed; the whole listing is written again (and the log reset) only when the log has
// grown past a quarter of it, at a clean stop, or when the log cannot be written. An older
// saved state only repeats some events at the next start, never loses one.
//
// Durable mode listens to the watcher's rounds (watch/round_listener.h): whoever runs the
// watcher makes it the listener, or passes the calls on to it, before Resume.
//
// Removal safety: Resume makes a RemovalGuard (durable/removal_guard.h) that judges the rounds'
// removals, which holds removals that look like an accident, at the first round after a start and
// in every later one. Held removals are kept in the held file ("held-removals"), not in the saved
// listing, and are seeded into the reference at every start so that they come again, until an
// accept file names their watched folder; they follow a folder the watcher reports moved. A held
// file that cannot be read whole holds, at the first round, every removal it may have held.
//
// Open and Resume run on the main thread before polling starts; AfterRound and the listener's
// calls run on the polling thread; NoteChange may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "durable/removal_guard.h"
#include "state/held_removals.h"
#include "state/listing_file.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"
#include "watch/exclude_set.h"
#include "watch/round_listener.h"

namespace vorn {

class TreeWatcher;

// An initial sync without durable mode: the reference keeps only the watched folders
// themselves, so the first rounds report everything beneath them as created.
Status SeedRootsOnly(TreeWatcher& watcher);

// The saved entries by path, for a merge that mostly finds them in order: built at the first
// look-up, as a table of indices (a few bytes an entry), so a start whose order holds never
// builds it. The first entry of a path is the one found.
class SavedPathIndex {
 public:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);
  explicit SavedPathIndex(const PackedListing& listing);
  size_t Find(std::string_view path);

 private:
  void build();
  static constexpr uint32_t kEmpty = UINT32_MAX;
  const PackedListing& listing;
  std::vector<uint32_t> slots;
};

class DurableState : public RoundListener {
 public:
  // Creates the folder (mode 0700) when missing and opens the journal; reads the saved listing.
  // A torn or unreadable saved listing is logged as a warning, and the start catches up as a
  // first sync does (see CatchesUp).
  static Result<std::unique_ptr<DurableState>> Open(const std::string& dir);

  // The saved listing was there but unreadable: Resume delivers every entry as a creation, and
  // the mirror should copy only what is missing or differs, as with initialSync.
  bool CatchesUp() const { return catchUp; }

  PendingJournal& Journal() { return *journal; }

  // Before anything is delivered: what the journal owes for a path the patterns exclude now is
  // dropped, one log line each, as excluding an entry neither copies, uploads nor removes it.
  void DropExcluded(const ExcludeSet& excludes);

  // After every folder is added to the watcher and before polling: seeds its reference from
  // the saved listing for the folders that have one (with the journal's paths that it lacks and
  // whose source is gone, so the first round judges their removal too), logs what the first
  // rounds will deliver, holds unsafe removals, and saves the listing at once. With initialSync, a
  // folder without a saved listing is delivered whole, as creations; so is everything when
  // CatchesUp.
  Status Resume(TreeWatcher& watcher, bool initialSync = false);

  // The event loop has finished with one more event (journal entries written): the listing is
  // worth saving again.
  void NoteChange() { changed.store(true, std::memory_order_relaxed); }

  // The round listener, from Resume on (before it, a round is shown nothing): the guard judges
  // the removals, the reference's changes are kept for the log, and each round's end saves.
  Wants Interest() const override { return {guard != nullptr, guard != nullptr}; }
  void JudgeRemovals(RoundRemovals& round) override;
  void ReferenceChanged(ReferenceChanges&& delta) override { noteRound(std::move(delta)); }
  void Heartbeat(TreeWatcher& watcher, bool roundEnded) override {
    if (roundEnded) AfterRound(watcher);
  }

  // After a polling round, once the event loop has drained what the rounds handed over (else
  // the saved state could hold a change whose journal entry is not yet written): appends the
  // rounds' changes to the log (at most every `logInterval`), or writes the whole listing when
  // the log is due to be folded, cannot be written or is not yet started, at most every
  // `interval`. Errors are logged as warnings.
  void AfterRound(TreeWatcher& watcher);

  // Writes the whole listing now and starts a new, empty log for it: the journal is flushed
  // first, so no accepted change is in neither.
  Status Save(TreeWatcher& watcher);

  std::string ListingPath() const { return dir + "/listing"; }
  std::string LogPath() const { return dir + "/" + std::string(kListingLogFile); }
  static constexpr std::string_view kListingLogFile = "listing-log";
  std::string AcceptPath() const { return dir + "/" + std::string(kAcceptRemovalsFile); }
  const std::string& Dir() const { return dir; }

  // The removal guard, from Resume on; null before.
  RemovalGuard* Guard() { return guard.get(); }

  // The least time between two writes of the whole listing, and between two appends to the log.
  std::chrono::milliseconds interval{std::chrono::seconds(10)};
  std::chrono::milliseconds logInterval{std::chrono::seconds(1)};
  // The log is folded into a new listing when it is larger than this share of the listing, and
  // never below foldMinimum bytes.
  static constexpr size_t kFoldShare = 4;  // a quarter
  size_t foldMinimum = 64 * 1024;
  // What the log adds to "vornfilesync -accept-removals <folder>" to name this service's
  // configuration, e.g. " -c /etc/vornfilesync.json". Set before Resume.
  std::string acceptHint;

 private:
  DurableState(std::string dir, std::unique_ptr<PendingJournal> journal);
  // Resume's steps. The held removals read at start that a watched folder still holds, each
  // under the innermost one (the others are dropped, and logged).
  std::vector<HeldRemoval> takeHeldAtStart(const std::vector<std::string>& folders);
  // Makes the removal guard, holding everything a damaged held file may have held.
  void installGuard(const std::vector<std::string>& folders, const std::vector<HeldRemoval>& keep);
  // Seeds the reference when there is no saved listing, and saves.
  Status resumeWithoutListing(TreeWatcher& watcher, const std::vector<std::string>& folders,
                              const std::vector<HeldRemoval>& keep, bool initialSync);
  // Seeds the reference from the saved listing merged with the listing now; goes on with the
  // saved log when nothing changed, else saves.
  Status resumeFromListing(TreeWatcher& watcher, const std::vector<std::string>& folders,
                           const std::vector<HeldRemoval>& keep, bool initialSync);
  // A round's changes, kept until they can be appended.
  void noteRound(ReferenceChanges&& delta);
  // Appends the changes kept so far to the log (journal flushed first).
  Status appendLog(bool settle);
  size_t foldLimit() const;

  const std::string dir;
  std::unique_ptr<PendingJournal> journal;
  std::optional<PackedListing> saved;  // until Resume has used it
  ListingLogFound savedLog;            // how Open found the log beside it
  bool catchUp = false;
  std::vector<HeldRemoval> heldAtStart;  // the held file as read by Open
  std::optional<HeldDamage> heldDamage;  // set when Open could not read it whole
  std::unique_ptr<RemovalGuard> guard;
  std::atomic<bool> changed{false};
  // Set once a round's changes are all delivered: a listing saved before that (at start) is the
  // reference of an earlier run and does not hold what the start's retries delivered.
  std::atomic<bool> roundDelivered{false};
  std::chrono::steady_clock::time_point lastSave{};
  std::chrono::steady_clock::time_point lastAppend{};
  // The log of the listing this run wrote; null until the first write, and after an append
  // failed (the next write of the listing starts a new one).
  std::unique_ptr<ListingLog> log;
  size_t listingBytes = 0;  // of the listing last written

  // The rounds' changes not yet in the log. Rounds add them on the polling thread; appends and
  // saves take them there or while no round runs.
  Mutex deltaMu;
  std::vector<ListingChange> deltas GUARDED_BY(deltaMu);
  size_t deltaBytes GUARDED_BY(deltaMu) = 0;
  // Changes were let go (too many to keep): only a whole listing saves the state now.
  bool deltasLost GUARDED_BY(deltaMu) = false;
};

}  // namespace vorn
