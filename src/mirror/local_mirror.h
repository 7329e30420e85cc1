// The local mirror with what the plain mirror lacks, on the event loop thread only (like the
// mirror itself, so a retry or a batched copy never races a removal or rename of the same path):
// - durable mode: every copy is recorded in the pending journal before it is tried and cleared
//   once it succeeded; a failed copy is tried again after a growing wait, with the file's
//   content at that time, until it succeeds or the file is removed; removals and renames carry
//   the pending entries beneath them along;
// - batched copies (a raised cap per round): the copies handed on back to back are written
//   first and flushed together, then renamed into place, before any other change is mirrored;
// - kept modes: copies and new folders take the source's permission bits, and a mode change
//   is repeated on the copy;
// - initial sync: copies keep the source's modification time, and a copy that already matches
//   its source in size and time, or a folder that already exists, is left as it is.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mirror/file_ops.h"
#include "watch/file_event.h"
#include "state/retry_schedule.h"

namespace vorn {

class PendingJournal;

class LocalMirror {
 public:
  struct Options {
    PendingJournal* journal = nullptr;  // must outlive this object
    bool batch = false;
    bool initialSync = false;
    // Copies and new folders take the source's mode bits; Chmod events are repeated.
    bool keepModes = false;
  };

  // What the journal holds from an earlier run is tried at once.
  LocalMirror(std::string dstPath, std::string workDir, Options options,
            RetrySchedule schedule = RetrySchedule());

  // Mirrors one event (with the mirror's log lines) and keeps the journal in step.
  void Handle(const FileEvent& event);
  // When RunDue has work: a batch to flush, or a retry.
  std::optional<RetrySchedule::Clock::time_point> NextDue() const;
  void RunDue();
  // Puts every batched copy in place now.
  void Flush();

 private:
  void copy(const FileEvent* event, const std::string& path);
  void finish(const std::string& path, const Status& st);
  void dropTree(const std::string& path);

  const std::string dstPath, workDir;
  const Options options;
  CopyBatch batch;
  std::vector<std::string> batched;  // sources of the copies in the batch, in order
  RetrySchedule::Clock::time_point lastAdded{};
  RetrySchedule schedule;
};

}  // namespace vorn
