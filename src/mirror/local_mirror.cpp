#include "mirror/local_mirror.h"

#include <sys/stat.h>

#include "mirror/plain_mirror.h"
#include "base/format.h"
#include "base/log.h"
#include "state/delivery_board.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Copies handed on this close together are taken as one burst; a batch holds two descriptors a
// copy, so it is flushed early past a few hundred.
constexpr auto kBatchGrace = 5ms;
constexpr size_t kBatchMax = 200;

bool isCopy(const FileEvent& e) {
  return (e.Op == EventOp::Create || e.Op == EventOp::Write) && !e.Info.isDir;
}

// The mirrored copy matches its source in size and modification time.
bool current(const std::string& src, const std::string& dst) {
  struct stat a {}, b {};
  if (::stat(src.c_str(), &a) != 0 || ::lstat(dst.c_str(), &b) != 0) return false;
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

LocalMirror::LocalMirror(std::string dst, std::string work, Options opts, RetrySchedule s)
    : dstPath(std::move(dst)),
      workDir(std::move(work)),
      options(opts),
      batch(CopyOptions{.keepTime = opts.initialSync, .keepMode = opts.keepModes}),
      schedule(std::move(s)) {
  if (options.journal == nullptr) return;
  // Left pending by an earlier run: counted as failed once, and due at once.
  const auto longAgo = RetrySchedule::Clock::now() - std::chrono::hours(1);
  for (const auto& p : options.journal->Paths()) schedule.Failed(p, longAgo);
}

void LocalMirror::finish(const std::string& path, const Status& st) {
  if (options.journal == nullptr) return;
  if (st) {
    const int failures = schedule.Failures(path);
    schedule.Forget(path);
    (void)options.journal->Done(path);
    if (failures > 0) DeliveryBoard::Process().Forget(path);
    if (failures > 0) Logf("Pending copy done: {}", path);
    return;
  }
  auto wait = schedule.Failed(path, RetrySchedule::Clock::now());
  DeliveryBoard::Process().Failed(path, schedule.Failures(path), wait, st.error().text);
  Logf("Copy of {} kept pending: next try in {}", path, FormatDuration(wait));
}

// One copy: through the event's own log lines, or as a retry of a pending file.
void LocalMirror::copy(const FileEvent* event, const std::string& path) {
  if (options.journal != nullptr) {
    if (Status s = options.journal->Add(path); !s) {
      Logf("Warning: could not record {} as pending: {}", path, s.error());
    }
  }
  if (event != nullptr) {
    Log(event->Op == EventOp::Create ? "File Creation Detected:" : "File Modification Detected:",
        path);
  } else {
    Log("Retrying pending copy:", path);
  }
  const std::string mapped = createDestinationPath(path, dstPath, workDir);
  if (options.initialSync && current(path, mapped)) return finish(path, Ok());
  if (options.batch && event != nullptr) {
    Status st = batch.Add(path, mapped);
    if (!st) {
      LogLine(st.error().text);
      return finish(path, st);
    }
    batched.push_back(path);
    lastAdded = RetrySchedule::Clock::now();
    if (batch.Size() >= kBatchMax) Flush();
    return;
  }
  Status st = CopyFile(path, mapped,
                       CopyOptions{.keepTime = options.initialSync, .keepMode = options.keepModes});
  if (!st) LogLine(st.error().text);
  finish(path, st);
}

void LocalMirror::Flush() {
  if (batched.empty()) return;
  std::vector<Status> results = batch.Commit();
  std::vector<std::string> paths;
  paths.swap(batched);
  for (size_t i = 0; i < paths.size(); ++i) {
    const Status& st = i < results.size() ? results[i] : Status(Ok());
    if (!st) LogLine(st.error().text);
    finish(paths[i], st);
  }
}

void LocalMirror::dropTree(const std::string& path) {
  schedule.ForgetTree(path);
  if (options.journal == nullptr) return;
  for (const auto& p : options.journal->Paths())
    if (PathWithin(p, path)) (void)options.journal->Done(p);
}

void LocalMirror::Handle(const FileEvent& event) {
  if (isCopy(event)) return copy(&event, event.Path);
  // Whatever comes next may depend on the copies before it being in place.
  Flush();
  switch (event.Op) {
    case EventOp::Create:
      if (options.initialSync) {
        struct stat st {};
        const std::string mapped = mirroredPath(event.Path, dstPath, workDir);
        if (::lstat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          Log("File Creation Detected:", event.Path);
          createDestinationPath(event.Path, dstPath, workDir);
          return;
        }
      }
      break;
    case EventOp::Remove:
      dropTree(event.Path);
      break;
    case EventOp::Chmod:
      if (options.keepModes) {
        Log("File Mode Change Detected:", event.Path);
        Status st =
            ChangeMode(createDestinationPath(event.Path, dstPath, workDir), event.Info.mode);
        if (!st) LogLine(st.error().text);
      }
      return;
    case EventOp::Rename:
    case EventOp::Move: {
      std::vector<std::string> moved;
      if (options.journal != nullptr) {
        for (const auto& p : options.journal->Paths())
          if (PathWithin(p, event.OldPath))
            moved.push_back(event.Path + p.substr(event.OldPath.size()));
      }
      // Logged inside; a rename that fails here is not tried again.
      (void)executeFilesystemOperation(event, dstPath, workDir);
      dropTree(event.OldPath);
      // What was pending at the old place is copied from its new place.
      for (const auto& p : moved) copy(nullptr, p);
      return;
    }
    default:
      break;
  }
  // Logged inside; only copies are journaled and tried again.
  Status done = executeFilesystemOperation(event, dstPath, workDir);
  if (options.keepModes && done && event.Op == EventOp::Create && event.Info.isDir) {
    // The new folder's bits without the file-creation mask.
    const std::string mapped = mirroredPath(event.Path, dstPath, workDir);
    struct stat st {};
    if (::lstat(mapped.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Status changed = ChangeMode(mapped, event.Info.mode);
      if (!changed) LogLine(changed.error().text);
    }
  }
}

std::optional<RetrySchedule::Clock::time_point> LocalMirror::NextDue() const {
  if (!batched.empty()) return lastAdded + kBatchGrace;
  return schedule.NextDue();
}

void LocalMirror::RunDue() {
  const auto now = RetrySchedule::Clock::now();
  if (!batched.empty() && now >= lastAdded + kBatchGrace) Flush();
  for (const auto& path : schedule.TakeDue(now)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      // Gone (its removal comes, or came, as an event of its own) or no longer a file.
      schedule.Forget(path);
      if (options.journal != nullptr) (void)options.journal->Done(path);
      continue;
    }
    copy(nullptr, path);
  }
}

}  // namespace vorn
