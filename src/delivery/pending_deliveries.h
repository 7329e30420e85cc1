// The pending-delivery model that the mirror and the cloud upload share: the journal says what
// each watched path still owes (see PendingEntry), the retry schedule says when a failed one is
// tried again (4 s, doubling to at most 60 s). An entry is cleared only when its delivery
// succeeded, or when the watcher reports the path removed (its entries go) or renamed (its
// entries move along) — never because a try found no file.
//
// Not thread-safe: its owner's lock guards it (the upload tasks' lock, or the event loop thread
// alone for the mirror). The journal has a lock of its own and must outlive this object.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/retry_schedule.h"
#include "state/pending_journal.h"

namespace vorn {

class PendingDeliveries {
 public:
  PendingDeliveries(PendingJournal& pendingJournal, RetrySchedule retries = RetrySchedule());

  // What an earlier run left pending becomes due now (counted as failed once), settled entries
  // included: their owner checks them.
  void DueNow();

  std::optional<PendingEntry> Entry(const std::string& path) const { return journal.Get(path); }
  // Records what path owes (a failed write is warned about by the journal and kept in memory).
  void Record(const std::string& path, const PendingEntry& entry);
  // What a delivered entry leaves in the journal.
  enum class Keep {
    kNothing,     // cleared now
    kUntilSaved,  // settled until the next saved listing (a removal: see PendingEntry::Settled)
    kUntilListed  // settled until a saved listing holds path (a copy or folder was made)
  };
  // path's delivery succeeded; returns how often it had failed before.
  int Delivered(const std::string& path, Keep keep = Keep::kNothing);
  // path's delivery failed; returns the wait before its next try (at least notBefore, which a
  // peer may ask for).
  std::chrono::milliseconds Failed(const std::string& path,
                                   std::chrono::milliseconds notBefore = {});
  // The outcome of one try at path, told at once to the journal, the retry schedule, the
  // delivery board and the log, the same way for the mirror and the upload tasks.
  struct Outcome {
    enum class Kind {
      kDelivered,  // the journal keeps what keep says; once it had failed, the board forgets
                   // path and "Pending <what> done: <path>" is logged
      kDropped,    // nothing to deliver any more: cleared, and once it had failed the board
                   // forgets path
      kRefused,    // cleared: tried again only when the entry changes (the board says why)
      kFailed      // tried again later: the board is told and "<What> of <path> kept pending:
                   // next try in <wait>" is logged
    };
    Kind kind = Kind::kDelivered;
    Keep keep = Keep::kNothing;
    std::string error;  // failed: the board's last error (empty: what was noted before)
    std::chrono::milliseconds notBefore{};  // failed: a wait the peer asked for
  };
  // what names the delivery in the log: "copy", "change" or "upload".
  void RecordOutcome(const std::string& path, std::string_view what, const Outcome& outcome);

  // The watcher reports path removed: it and everything beneath it owe nothing any more.
  // O(log n + entries beneath).
  void Removed(const std::string& path);
  // The watcher reports from renamed to to: every entry beneath from (from itself excluded)
  // moves to the same place beneath to, the new entry written before the old one is cleared.
  // Returns the new paths. O(log n + entries beneath).
  std::vector<std::string> CarryBeneath(const std::string& from, const std::string& to);

  std::optional<RetrySchedule::Clock::time_point> NextDue() const { return schedule.NextDue(); }
  // Due paths, sorted so that a folder comes before what lies in it.
  std::vector<std::string> TakeDue(RetrySchedule::Clock::time_point now) {
    return schedule.TakeDue(now);
  }
  void ForgetSchedule(const std::string& path) { schedule.Forget(path); }
  void ForgetScheduleTree(const std::string& path) { schedule.ForgetTree(path); }
  int Failures(const std::string& path) const { return schedule.Failures(path); }
  size_t Count() const { return journal.Count(); }
  PendingJournal& Journal() { return journal; }

 private:
  PendingJournal& journal;
  RetrySchedule schedule;
};

}  // namespace vorn
