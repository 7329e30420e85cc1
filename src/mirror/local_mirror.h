// The local mirror: repeats watched changes inside the destination tree. Runs on the event loop
// thread only, one event at a time, so a retry or a batched copy never races a removal or rename
// of the same path. Without a journal, batches, first sync or kept modes it repeats each change
// literally (Options::literal); with any of them it adds:
// - durable mode: every change — a copy, a folder creation, a removal, a rename or move, a
//   change of type — is a pending delivery (see PendingDeliveries): recorded in the journal
//   before it is tried, cleared once it succeeded and the mirror folders it touched are
//   flushed, and tried again after a growing wait until then. A removal or rename reported by
//   the watcher clears or carries along the entries beneath it; a try that finds no source
//   file keeps waiting for that report;
// - any of them: a copy, move or rename whose mirror folder is missing creates the missing
//   folders first, with the source folders' modes; a file replaced by a folder of the same name,
//   or the reverse, removes the old entry from the mirror before the new one is put there;
// - batched copies (a raised cap per round): the copies handed on back to back are written
//   first and flushed together, then renamed into place, before any other change is mirrored;
// - kept modes: copies and new folders take the source's permission bits, and a mode change
//   is repeated on the copy (in durable mode a pending delivery like the others: a later copy
//   of the file carries the mode);
// - initial sync: copies keep the source's modification time, and a copy of an entry of the
//   start's listing (FileEvent::FirstListing) that already matches its source in size and time
//   (as finely as the mirror's disk keeps times), or a folder that already exists, is left as
//   it is;
// - kept links: a symbolic link becomes a link with the same target text in the mirror, and is
//   renamed, removed and swapped for another type as a file is;
// - refusals: a copy refused for what the entry is (a link that leads out of the watched
//   folders, a name or size the mirror's disk cannot hold) is logged once, listed on the
//   delivery board and not kept pending; its next change tries again.
// Every operation goes through file_ops with dstPath as the root: nothing passes through a link
// inside the mirror.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/source_file.h"
#include "delivery/change_sink.h"
#include "delivery/pending_deliveries.h"
#include "delivery/retry_schedule.h"
#include "mirror/file_ops.h"
#include "watch/file_event.h"

namespace vorn {

class PendingJournal;
class VersionStore;

// Repeats one change literally in the destination tree, with the mirror's log lines; errors are
// logged here, never returned. sources: the watched folders a source link may lead into (null:
// anywhere). Nothing is done through a link inside dstPath.
void executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                const std::string& workDir, const SourceScope* sources = nullptr);

// What a mirror operation's result for the watched path means for the delivery board: a
// refusal (ErrorKind::kRefused: a link that leads out, a name or size the mirror's disk cannot
// hold) is listed there and logged the first time ("Not copied: <path>: <reason>"), and true is
// returned; a success clears what the board said of path.
bool NoteRefusal(const std::string& path, const Status& st);

// The place of a watched path in the destination tree: workDir (cwd) cut from its front, the
// rest joined under dstPath and cleaned. createDestinationPath is this with its log lines.
std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd);

// mirroredPath, after logging the three mapping lines.
std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd);

class LocalMirror : public ChangeSink {
 public:
  struct Options {
    // Each change repeated once, as the event gives it, and its error logged: nothing retried,
    // no missing mirror folder made, no entry of another type cleared first, nothing flushed;
    // a folder that is there already or an entry that is not there to remove or rename shows as
    // the operation's error. A new folder whose place is the process's own working folder is
    // left alone. Only without the options below.
    bool literal = false;
    PendingJournal* journal = nullptr;  // must outlive this object
    bool batch = false;
    bool initialSync = false;
    // Copies and new folders take the source's mode bits; Chmod events are repeated.
    bool keepModes = false;
    // A symbolic link is mirrored as a link with the same target text, never followed (dangling
    // links and links to folders included); a changed target replaces the link.
    bool keepLinks = false;
    // The watched folders a source link may lead into (see SourceScope); null: anywhere. Must
    // outlive this object.
    const SourceScope* sources = nullptr;
    // True once the watcher has handed on all it found at start (see TreeWatcher::CaughtUp).
    // What an earlier run left in the journal is checked only then: a path the watcher has not
    // reported yet may be renamed or removed before it does, and a copy made for it meanwhile
    // would never be reported gone. Unset: checked at once.
    std::function<bool()> watcherCaughtUp;
    // Durable mode: whether the removal of path, or of something beneath it, is held (see
    // RemovalGuard::HeldAt). What the mirror would remove on its own there while the source is
    // gone (a start's check of an entry an earlier run left, a retried removal, a folder made
    // ahead whose source vanished) waits, and the copy stays. Unset: nothing is held.
    std::function<bool(const std::string& path)> removalHeld;
    // Whether the watcher's listing holds path now (see TreeWatcher::Lists): a source that is gone
    // from there has its removal or rename still to be reported, which a start's check then
    // waits for instead of removing the copy (a folder renamed since the start's listing would
    // lose what lies in it). Unset: never.
    std::function<bool(const std::string& path)> watcherLists;
    // "versionsDir": what a removal, a newer copy, a change of type or a rename onto it would
    // destroy is kept there first (see VersionStore), inside the same try; and the versions are
    // pruned at start and hourly. Null: nothing is kept. Must outlive this object.
    VersionStore* versions = nullptr;
  };

  // What the journal holds from an earlier run is tried at once.
  LocalMirror(std::string dstPath, std::string workDir, Options options,
              RetrySchedule schedule = RetrySchedule());

  // Mirrors one event (with the mirror's log lines) and keeps the journal in step.
  void Handle(const FileEvent& event) override;
  // When RunDue has work: a batch to flush, or a retry.
  std::optional<TimePoint> NextDue() const override;
  void RunDue() override;
  // Puts every batched copy in place now.
  void Flush() override;
  size_t Pending() const override { return pending ? pending->Count() : 0; }

 private:
  // One try of what path owes; event is set for the try that an event starts (its log lines
  // are written then), null for a retry.
  Status deliver(const std::string& path, PendingEntry entry, const FileEvent* event,
                 bool* inBatch = nullptr);
  // Tries what is pending at path's ancestors first: what lies beneath waits for them.
  Status deliverAncestors(const std::string& path);
  Status keepMode(const std::string& mapped, mode_t mode) const;
  // Removes what the mirror holds at mapped, its version kept first (see Options::versions).
  Status removeMapped(const std::string& mapped);
  // Keeps the version of what stands at mapped before a newer entry replaces it.
  Status keepReplaced(const std::string& mapped);
  // Keeps the version of a file that a rename onto mapped would replace.
  Status keepRenamedOnto(const std::string& oldMapped, const std::string& mapped);
  void pruneVersions();
  Status makeSource(const std::string& path, const std::string& mapped, const FileEvent* event,
                    bool* batched);
  // At a start in durable mode: the hidden temporary files that copies still owed left beside
  // their places when they were cut short go (one listing of each such folder).
  void removeCutShortCopies();
  // A folder in the mirror for the source folder path; there: what the mirror holds in its
  // place, null when nothing.
  Status makeFolder(const std::string& path, const std::string& mapped, mode_t mode,
                    const struct stat* there);
  Status ensureParents(const std::string& path);
  void settle(const std::string& path, const PendingEntry& tried, const Status& st);
  // The outcome of one try at path: a failure logged, and the journal and retries told.
  void recordOutcome(const std::string& path, const PendingEntry& tried, const Status& st);
  // One try of what path owes, and its outcome recorded.
  void attempt(const std::string& path, const PendingEntry& entry, const FileEvent* event);
  // What the journal says path owes; none without a journal.
  std::optional<PendingEntry> owed(const std::string& path) const;
  // Handle by operation: a copy (creation or change), a removal, a rename or move, a mode.
  void handleCopy(const FileEvent& event, bool copy);
  void handleRemoval(const FileEvent& event);
  void handleRename(const FileEvent& event);
  void handleMode(const FileEvent& event);
  // A literal mirror's new or changed folder (see Options::literal).
  void handleFolderLiterally(const FileEvent& event, const std::string& mapped);
  // The place a rename moves the mirror's copy from: the event's old path, or where the
  // mirror's rename of a folder above it has taken the copy.
  std::string movedFrom(const FileEvent& event) const;
  // What the new place of a rename owes, from what both places owed.
  PendingEntry movedEntry(const std::string& from, const std::string& to) const;
  void noteRenamedFolder(const std::string& from, const std::string& to);
  // Tries again what the rename carried from beneath from to beneath to.
  void deliverCarried(const std::string& from, const std::string& to,
                      const std::vector<std::string>& carried);
  void record(const std::string& path, const PendingEntry& entry);
  std::string map(const std::string& path) const;
  // A removal the watcher reports under a folder's old name: the mirror's rename of the folder
  // has taken that entry along to the new name, where nothing else will remove it.
  void removeCarried(const std::string& path);
  void dropVanishedParent(const std::string& path);
  // Whether the removal a try at path may make is held, its source being gone: the try waits
  // (its next one scheduled) and the copy stays.
  bool heldBack(const std::string& path);
  // Whether the watcher still lists path, whose source is gone: its report is to come, and the
  // try waits for it (its next one scheduled).
  bool reportComing(const std::string& path);
  // Where the mirror's rename of a folder has taken the copy of path (reported under a folder's
  // old name) when no source entry stands there; empty when it was not taken anywhere.
  std::string carriedPlace(const std::string& path) const;

  const std::string dstPath, workDir;
  const Options options;
  std::unique_ptr<PendingDeliveries> pending;  // durable mode only
  CopyBatch batch;
  std::vector<std::string> batched;  // sources of the copies in the batch, in order
  // Paths an earlier run left in the journal, until the watcher has caught up; those of them
  // that came due meanwhile wait in deferred.
  std::set<std::string, std::less<>> startChecks;
  // Folders made for a move into them that the watcher has not reported yet (see
  // dropVanishedParent).
  std::set<std::string, std::less<>> madeAhead;
  std::vector<std::string> deferred;
  std::set<std::string, std::less<>> heldLogged;  // paths whose held removal was logged
  RetrySchedule::Clock::time_point lastAdded{};
  RetrySchedule::Clock::time_point nextPrune{};  // with versions only
  // Folders renamed lately, old path to new, the oldest dropped past a few thousand.
  std::map<std::string, std::string, std::less<>> renamedFolders;
  std::deque<std::string> renameOrder;
};

}  // namespace vorn
