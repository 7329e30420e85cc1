/*
 * Applies file events to the mirror while keeping the journal of unfinished paths and the retry
 * schedule in step. File writes, renamed pending entries and due retries all go through copy,
 * which adds to the journal; removals and renames clear entries through dropTree. The constructor
 * seeds the schedule from the journal, so leftovers come up in RunDue.
 */
#include "pending_copies.h"

#include <sys/stat.h>

#include "local_mirror.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/pending_journal.h"

namespace vorn {

PendingCopies::PendingCopies(PendingJournal& j, std::string dst, std::string work,
                             RetrySchedule s)
    : journal(j), dstPath(std::move(dst)), workDir(std::move(work)), schedule(std::move(s)) {
  // Left pending by an earlier run: counted as failed once, and due at once.
  const auto longAgo = RetrySchedule::Clock::now() - std::chrono::hours(1);
  for (const auto& p : journal.Paths()) schedule.Failed(p, longAgo);
}

void PendingCopies::copy(const std::string& path, const FileEvent* event) {
  // Recorded before copying, so an interruption midway leaves the path for the next run. If
  // recording fails, the copy still goes ahead.
  if (Status s = journal.Add(path); !s) {
    Logf("Warning: could not record {} as pending: {}", path, s.error());
  }
  // Read before Forget, so only a success that follows earlier failures is logged.
  const int failures = schedule.Failures(path);
  Status done = event ? executeFilesystemOperation(*event, dstPath, workDir)
                      : mirrorCopy(path, dstPath, workDir);
  if (done) {
    schedule.Forget(path);
    (void)journal.Done(path);
    if (failures > 0) Logf("Pending copy done: {}", path);
    return;
  }
  auto wait = schedule.Failed(path, RetrySchedule::Clock::now());
  Logf("Copy of {} kept pending: next try in {}", path, FormatDuration(wait));
}

void PendingCopies::dropTree(const std::string& path) {
  schedule.ForgetTree(path);
  for (const auto& p : journal.Paths())
    if (PathWithin(p, path)) (void)journal.Done(p);
}

void PendingCopies::Handle(const FileEvent& event) {
  switch (event.Op) {
    case EventOp::Create:
    case EventOp::Write:
      // Folders are not journaled; they take the plain operation at the end.
      if (!event.Info.isDir) {
        copy(event.Path, &event);
        return;
      }
      break;
    case EventOp::Remove:
      dropTree(event.Path);
      break;
    case EventOp::Rename:
    case EventOp::Move: {
      std::vector<std::string> moved;
      // Collected before dropTree clears them. With /a renamed to /b, pending /a/x.txt becomes
      // /b/x.txt; a pending /a itself has an empty suffix and becomes /b.
      for (const auto& p : journal.Paths())
        if (PathWithin(p, event.OldPath)) moved.push_back(event.Path + p.substr(event.OldPath.size()));
      executeFilesystemOperation(event, dstPath, workDir);
      dropTree(event.OldPath);
      // What was pending at the old place is copied from its new place.
      for (const auto& p : moved) copy(p, nullptr);
      return;
    }
    case EventOp::Chmod:
      break;
  }
  executeFilesystemOperation(event, dstPath, workDir);
}

void PendingCopies::RunDue() {
  for (const auto& path : schedule.TakeDue(RetrySchedule::Clock::now())) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      // Gone (its removal comes, or came, as an event of its own) or no longer a file.
      schedule.Forget(path);
      (void)journal.Done(path);
      continue;
    }
    Log("Retrying pending copy:", path);
    copy(path, nullptr);
  }
}

}  // namespace vorn
