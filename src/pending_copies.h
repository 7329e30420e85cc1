// Durable mode's mirror: every copy is recorded in the pending journal before it is tried and
// cleared once it succeeds; a failed copy is tried again after a growing wait, with the file's
// content at that time, until it succeeds or the file is removed. Removals and renames carry
// the pending entries beneath them along.
//
// Runs on the event loop thread only, like the mirror itself, so that a retry never races a
// removal or rename of the same path.
#pragma once

#include <optional>
#include <string>

#include "platform/file_event.h"
#include "retry_schedule.h"

namespace vorn {

class PendingJournal;

class PendingCopies {
 public:
  // The journal must outlive this object. What it holds from an earlier run is tried at once.
  PendingCopies(PendingJournal& journal, std::string dstPath, std::string workDir,
                RetrySchedule schedule = RetrySchedule());

  // Mirrors one event (as the mirror does) and keeps the journal in step.
  void Handle(const FileEvent& event);
  // When the next retry is due, if any.
  std::optional<RetrySchedule::Clock::time_point> NextDue() const { return schedule.NextDue(); }
  // Tries again every pending copy whose wait is over.
  void RunDue();

 private:
  // Copies path, through the event when there is one (its log lines), else as a retry.
  void copy(const std::string& path, const FileEvent* event);
  void dropTree(const std::string& path);

  PendingJournal& journal;
  const std::string dstPath, workDir;
  RetrySchedule schedule;
};

}  // namespace vorn
