// The one owner of upload tasks. The event loop submits a file and returns at once; at most a
// fixed number of tasks run at a time on worker threads the owner starts as work arrives, and the
// rest wait in order. One file is sent by one task at a time: a submission of a file that is
// still queued is folded into that upload, and one of a file whose upload is running (or a file
// that changed while it was sent) waits for it and is sent once more afterwards, so the last
// upload to finish carries the latest content. With a pending journal (durable mode) a
// submitted file is also recorded as pending before anything is sent, and a failed file is
// tried again after a growing wait (or the wait the service asked for) until it is delivered,
// or the watcher reports it removed or renamed (a file that is not there when tried keeps
// waiting for that report; a report that comes while it is sent takes effect when that try
// ends); without one, a failed upload is given up.
//
// What an upload task can reach outlives it: a task runs the attempt function, which holds
// shared ownership of what it uses (the storage client) or refers to data that lives for the
// whole process (the configuration); it reaches the journal, which the caller keeps alive for
// as long as the owner; and it reaches the owner itself, whose destructor runs what is queued
// and waits for every worker before anything they use is released. Retries still waiting then
// are not run; with a journal they stay pending for the next start.
//
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "delivery/pending_deliveries.h"
#include "delivery/retry_schedule.h"

namespace vorn {

class PendingJournal;

class UploadQueue {
 public:
  // What one attempt came to: delivered (sent and accepted), failed (tried again later in
  // durable mode), dropped (nothing to send any more: the file is gone, or it has no bucket) or
  // refused (never sendable as it is; the attempt put it on the delivery board).
  using Outcome = PendingDeliveries::Outcome::Kind;
  struct Done {
    Done(Outcome outcome) : outcome(outcome) {}  // NOLINT: an Outcome alone says enough
    Outcome outcome;
    // kFailed: the service asked not to be tried again sooner (zero: the retry schedule decides).
    std::chrono::milliseconds notBefore{0};
    // kDelivered: the file changed while it was sent, so what arrived may be torn: send it once
    // more.
    bool changedMeanwhile = false;
  };
  // Sends one file; called on a worker thread, several at once for different files. workDir is
  // what the submitter passed along (the working directory the target path is cut from).
  using Attempt = std::function<Done(const std::string& path, const std::string& workDir)>;

  // journal may be null (no retries); it must outlive the owner.
  UploadQueue(size_t maxRunning, Attempt attempt, PendingJournal* journal,
              RetrySchedule schedule = RetrySchedule());
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  void Submit(const std::string& path, const std::string& workDir) EXCLUDES(mu);
  // Durable mode: the file or folder at path was removed; nothing under it is tried again.
  void Removed(const std::string& path) EXCLUDES(mu);
  // Durable mode: the file or folder at from is now at to; what was pending follows it.
  void Moved(const std::string& from, const std::string& to, const std::string& workDir)
      EXCLUDES(mu);

  // Files pending in durable mode: queued, running or waiting for another try.
  size_t Pending() const EXCLUDES(mu);
  // Whether path is one of them.
  bool Pending(const std::string& path) const EXCLUDES(mu);
  // Tasks queued or running, in either mode.
  size_t Busy() const EXCLUDES(mu);

 private:
  struct Item {
    std::string path, workDir;
  };
  struct State {
    std::string workDir;
    bool queued = false;
    bool running = false;
    bool again = false;  // submitted again while running
    bool gone = false;   // reported removed or renamed while running (durable mode)
  };

  void submit(const std::string& path, const std::string& workDir) REQUIRES(mu);
  void remove(const std::string& path) REQUIRES(mu);
  void enqueue(Item item) REQUIRES(mu);
  void startWorker() REQUIRES(mu);
  void work() EXCLUDES(mu);
  void finish(const std::string& path, const Done& done) REQUIRES(mu);

  const size_t maxRunning;
  const Attempt attempt;
  PendingJournal* const journal;

  mutable Mutex mu;
  CondVar cv;
  std::deque<Item> ready GUARDED_BY(mu);
  // Files queued or running, and in durable mode those waiting for another try; by path.
  std::map<std::string, State, std::less<>> states GUARDED_BY(mu);
  // The pending-delivery model the mirror uses too (durable mode only): journal and retry waits.
  const std::unique_ptr<PendingDeliveries> deliveries PT_GUARDED_BY(mu);
  std::vector<std::thread> workers GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;
  size_t running GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
};

}  // namespace vorn
