// The one owner of upload tasks. The event loop submits a file and returns at once; at most a
// fixed number of tasks run at a time on worker threads the owner starts as work arrives, and the
// rest wait in order. With a pending journal (durable mode) a submitted file is recorded as
// pending before anything is sent, a newer submission of a file that is still queued or running
// is folded into one more upload of its latest content, and a failed file is tried again after a
// growing wait until it is delivered, or the watcher reports it removed (a file that is not
// there when tried keeps waiting for that report); without one, every submission is one
// upload, tried once.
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

#include "state/pending_deliveries.h"
#include "state/retry_schedule.h"

namespace vorn {

class PendingJournal;

class UploadQueue {
 public:
  enum class Outcome {
    kDelivered,  // sent and accepted
    kFailed,     // try again later (durable mode)
    kDropped,    // nothing to send any more: the file is gone, or it has no bucket
  };
  // Sends one file; called on a worker thread, several at once for different files. context is
  // what the submitter passed along (the working directory the target path is cut from).
  using Attempt = std::function<Outcome(const std::string& path, const std::string& context)>;

  // journal may be null (no retries); it must outlive the owner.
  UploadQueue(size_t maxRunning, Attempt attempt, PendingJournal* journal,
              RetrySchedule schedule = RetrySchedule());
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  void Submit(const std::string& path, const std::string& context);
  // Durable mode: the file or folder at path was removed; nothing under it is tried again.
  void Removed(const std::string& path);
  // Durable mode: the file or folder at from is now at to; what was pending follows it.
  void Moved(const std::string& from, const std::string& to, const std::string& context);

  // Files pending in durable mode: queued, running or waiting for another try.
  size_t Pending() const;
  // Tasks queued or running, in either mode.
  size_t Busy() const;

 private:
  struct Item {
    std::string path, context;
  };
  struct State {
    std::string context;
    bool queued = false;
    bool running = false;
    bool again = false;  // submitted again while running
  };

  void submitLocked(const std::string& path, const std::string& context);
  void removedLocked(const std::string& path);
  void enqueueLocked(Item item);
  void startWorkerLocked();
  void work();
  void finishLocked(const std::string& path, Outcome outcome);

  const size_t maxRunning;
  const Attempt attempt;
  PendingJournal* const journal;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> ready;
  std::map<std::string, State, std::less<>> states;  // durable mode only, ordered by path
  // The pending-delivery model the mirror uses too (durable mode only): journal and retry waits.
  std::unique_ptr<PendingDeliveries> deliveries;
  std::vector<std::thread> workers;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;
};

}  // namespace vorn
