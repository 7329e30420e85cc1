// A journal of the deliveries that have not yet succeeded, one entry per watched path: an
// append-only file of records, each with its own checksum, so a record torn by a crash is
// recognised and dropped with what follows it. At open, and when done records pile up, it is
// rewritten whole (atomically) with only what is pending. It holds paths, never contents.
//
// The on-disk format is described in state_formats.md beside this file.
//
// A record that cannot be appended (a full or failing state disk) is cut back off the file, the
// entry is kept in memory all the same (so the delivery goes on), and the journal counts as
// unrecorded: every later write first tries to rewrite the whole file, and Sync fails until one
// succeeds, which keeps the caller from saving a listing that would depend on the lost record.
//
// All members may be called from any thread; one lock guards the file and the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vorn {

// What is owed at one watched path.
struct PendingEntry {
  enum class Make : uint8_t {
    kNone = 0,    // nothing is to be made: only the removal below
    kSource = 1,  // deliver what the path holds now: copy or upload a file, create a folder
    kFrom = 2,    // the delivered copy of `from` moves here; failing that, as kSource
  };
  // Whatever the destination holds at the path goes first (a removal, or the old half of a
  // rename or of a change of type).
  bool remove = false;
  Make make = Make::kSource;
  std::string from;  // kFrom only

  // Neither a removal nor anything to make: delivered, but the saved listing does not show it
  // yet. Kept until the next listing is saved, so that after a crash the start can check the
  // destination at this path against the source (the older listing replays no event for a
  // path changed again while the service was down).
  bool Settled() const { return !remove && make == Make::kNone; }

  bool operator==(const PendingEntry&) const = default;
};

using PendingEntries = std::map<std::string, PendingEntry, std::less<>>;

class PendingJournal {
 public:
  // Opens the journal at path, creating it when missing, and reads what is pending. damage, when
  // not null, receives a description when a torn or damaged tail was dropped (empty otherwise).
  static Result<std::unique_ptr<PendingJournal>> Open(const std::string& path,
                                                      std::string* damage = nullptr);
  // Decodes the journal at path without opening it for writing or changing it (a status reader
  // next to a running service). A missing file is an empty journal.
  static Result<PendingEntries> ReadOnly(const std::string& path, std::string* damage = nullptr);
  ~PendingJournal();
  PendingJournal(const PendingJournal&) = delete;
  PendingJournal& operator=(const PendingJournal&) = delete;

  // Records path as owing its current content (written through to the file, not yet flushed);
  // no-op when it already does. Same as Set(path, {}).
  Status Add(std::string_view path);
  // Records what path owes, replacing what it owed before; no-op when equal.
  Status Set(std::string_view path, const PendingEntry& entry);
  // Records path as delivered; no-op when it is not pending.
  Status Done(std::string_view path);
  // What from owes moves to to (written there before from is cleared), a settled entry still
  // waiting for its check (read at Open) or for a listing that holds it (see Settle) included.
  Status Move(std::string_view from, std::string_view to);
  // Flushes the records written so far to stable storage. Fails while a record is missing from
  // the file (see above), after one more try to rewrite it.
  Status Sync();
  // False while a change is in memory but not in the file.
  bool Recorded() const;

  bool Contains(std::string_view path) const;
  std::optional<PendingEntry> Get(std::string_view path) const;
  // Records path as delivered but settled (see PendingEntry::Settled). made: the delivery left
  // something at the destination (a copy, a folder), so only a saved listing that holds path
  // may drop the entry; a delivered removal goes with the next saved listing, whatever it holds.
  Status Settle(std::string_view path, bool made);
  // Settled entries of this run whose delivery made something (see Settle), sorted.
  std::vector<std::string> MadeSettled() const;
  // Whether path's entry was read at Open as settled and has not been set since: its start check
  // is still to come.
  bool AwaitsCheck(std::string_view path) const;
  // Drops the settled entries of this run, a listing having been saved: those of removals, and
  // those of makes whose path listed() finds in that listing (a made entry the listing lacks was
  // delivered ahead of the watcher, which may never report it now: a start checks it once more).
  // Settled entries read at Open stay until a new Set or Done on their path: their check is
  // still to come.
  Status ClearSettled(const std::function<bool(std::string_view)>& listed);

  // Every pending path, sorted; settled entries are left out.
  std::vector<std::string> Paths() const;
  // path and what lies beneath it, sorted, settled entries included; O(log n + entries returned).
  std::vector<std::pair<std::string, PendingEntry>> Tree(const std::string& path) const;
  // Entries with something still to deliver (settled ones are not counted).
  size_t Count() const;
  // Every entry, settled ones included.
  PendingEntries Entries() const;

 private:
  PendingJournal(std::string journalPath, int openFd);
  Status write(std::string_view record) REQUIRES(mu);
  Status compact() REQUIRES(mu);

  const std::string path;
  mutable Mutex mu;
  int fd GUARDED_BY(mu);
  PendingEntries pending GUARDED_BY(mu);
  size_t settled GUARDED_BY(mu) = 0;  // entries of pending that are Settled()
  // Settled when read at Open, untouched since.
  std::set<std::string, std::less<>> inherited GUARDED_BY(mu);
  // Settled entries of this run that made something (see Settle).
  std::set<std::string, std::less<>> made GUARDED_BY(mu);
  size_t records GUARDED_BY(mu) = 0;   // records in the file since it was last rewritten
  uint64_t length GUARDED_BY(mu) = 0;  // bytes of whole records in the file
  bool unrecorded GUARDED_BY(mu) = false;
  bool warned GUARDED_BY(mu) = false;
};

}  // namespace vorn
