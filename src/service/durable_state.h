// Durable mode's state folder: the watcher's reference listing as last saved, and the journal of
// files whose copy or upload has not yet succeeded. At start the saved listing becomes the
// watcher's reference, so changes made while the service was stopped come as ordinary events;
// while running, the listing is saved again now and then (an older saved listing only repeats
// some events at the next start, never loses one).
//
// Removal safety: Resume puts a RemovalGuard (service/removal_guard.h) on the watcher, which
// holds removals that look like an accident, at the first round after a start and in every
// later one. Held removals are kept in the held file ("held-removals"), not in the saved
// listing, and are seeded into the reference at every start so that they come again, until an
// accept file names their watched folder.
//
// Open and Resume run on the main thread before polling starts; AfterRound runs on the polling
// thread; NoteChange may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/removal_guard.h"
#include "state/held_removals.h"
#include "state/listing_file.h"
#include "state/pending_journal.h"

namespace vorn {

class TreeWatcher;

// An initial sync without durable mode: the reference keeps only the watched folders
// themselves, so the first rounds report everything beneath them as created.
Status SeedRootsOnly(TreeWatcher& watcher);

class DurableState {
 public:
  // Creates the folder (mode 0700) when missing and opens the journal; reads the saved listing.
  // A torn or unreadable saved listing is logged as a warning, and the start catches up as a
  // first sync does (see CatchesUp).
  static Result<std::unique_ptr<DurableState>> Open(const std::string& dir);

  // The saved listing was there but unreadable: Resume delivers every entry as a creation, and
  // the mirror should copy only what is missing or differs, as with initialSync.
  bool CatchesUp() const { return catchUp; }

  PendingJournal& Journal() { return *journal; }

  // After every folder is added to the watcher and before polling: seeds its reference from
  // the saved listing for the folders that have one, logs what the first rounds will deliver,
  // holds unsafe removals, and saves the listing at once. With initialSync, a folder without a
  // saved listing is delivered whole, as creations; so is everything when CatchesUp.
  Status Resume(TreeWatcher& watcher, bool initialSync = false);

  // The event loop has finished with one more event (journal entries written): the listing is
  // worth saving again.
  void NoteChange() {
    finished.fetch_add(1, std::memory_order_release);
    changed.store(true, std::memory_order_relaxed);
  }

  // After a polling round: saves the listing when something changed, the last save is at least
  // `interval` old, and the event loop has finished with every event handed over (else a saved
  // listing could hold a change whose journal entry is not yet written). Errors are logged as
  // warnings.
  void AfterRound(TreeWatcher& watcher);

  // Saves the listing now: the journal is flushed first, so no accepted change is in neither.
  Status Save(TreeWatcher& watcher);

  std::string ListingPath() const { return dir + "/listing"; }
  std::string AcceptPath() const { return dir + "/" + std::string(kAcceptRemovalsFile); }
  const std::string& Dir() const { return dir; }

  // The removal guard, from Resume on; null before.
  RemovalGuard* Guard() { return guard.get(); }

  std::chrono::milliseconds interval{std::chrono::seconds(10)};
  // What the log adds to "vornfilesync -accept-removals <folder>" to name this service's
  // configuration, e.g. " -c /etc/vornfilesync.json". Set before Resume.
  std::string acceptHint;

 private:
  DurableState(std::string dir, std::unique_ptr<PendingJournal> journal);

  const std::string dir;
  std::unique_ptr<PendingJournal> journal;
  std::optional<SavedListing> saved;  // until Resume has used it
  bool catchUp = false;
  std::vector<HeldRemoval> heldAtStart;  // the held file as read by Open
  std::unique_ptr<RemovalGuard> guard;
  std::atomic<bool> changed{false};
  // Set once a round's changes are all delivered: a listing saved before that (at start) is the
  // reference of an earlier run and does not hold what the start's retries delivered.
  std::atomic<bool> roundDelivered{false};
  std::atomic<uint64_t> finished{0};
  std::chrono::steady_clock::time_point lastSave{};
};

}  // namespace vorn
