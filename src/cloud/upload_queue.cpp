#include "cloud/upload_queue.h"

#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "delivery/delivery_board.h"
#include "state/path_tree.h"
#include "state/pending_journal.h"

namespace vorn {

UploadQueue::UploadQueue(size_t maxRunning, Attempt attempt, PendingJournal* journal,
                         RetrySchedule schedule)
    : maxRunning(maxRunning == 0 ? 1 : maxRunning),
      attempt(std::move(attempt)),
      journal(journal),
      deliveries(journal ? std::make_unique<PendingDeliveries>(*journal, std::move(schedule))
                         : nullptr) {}

UploadQueue::~UploadQueue() {
  std::vector<std::thread> all;
  {
    MutexLock lock(mu);
    stopping = true;
    // Only workers are left to call in: none of them starts another.
    all.swap(workers);
  }
  cv.NotifyAll();
  for (auto& t : all) t.join();
}

void UploadQueue::Submit(const std::string& path, const std::string& workDir) {
  MutexLock lock(mu);
  submit(path, workDir);
}

void UploadQueue::submit(const std::string& path, const std::string& workDir) {
  // Recorded before the first attempt, so a crash from here on leaves it pending.
  // (A failed write is warned about once by the journal, which holds the listing back.)
  if (journal != nullptr) deliveries->Record(path, PendingEntry{});
  State& st = states[path];
  st.workDir = workDir;
  st.gone = false;
  if (st.running) {
    // Sent at once, this upload could finish before the one under way and be overwritten by
    // older content; the file is read again once that one is done.
    if (!st.again) Logf("Upload of {} is under way: the file goes up once more after it", path);
    st.again = true;
  } else if (!st.queued) {
    if (deliveries) deliveries->ForgetSchedule(path);  // a newer change replaces the one that waits
    enqueue(Item{path, workDir});
    st.queued = true;
  }
}

void UploadQueue::enqueue(Item item) {
  ready.push_back(std::move(item));
  if (idle > 0) {
    cv.NotifyOne();
  } else {
    startWorker();
  }
}

void UploadQueue::startWorker() {
  if (workers.size() >= maxRunning || stopping) return;
  try {
    workers.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // The workers already running take the queue over; with none, the next submission tries
    // again to start one.
    Logf("Warning: could not start an upload task: {}", e.what());
  }
}

void UploadQueue::Removed(const std::string& path) {
  if (journal == nullptr) return;
  MutexLock lock(mu);
  remove(path);
}

// O(log n + entries beneath path): the states and the journal are ordered by path.
void UploadQueue::remove(const std::string& path) {
  std::vector<std::string> gone;
  bool queued = false;
  ForEachInTree(states, path, [&](auto it) {
    if (it->second.running) {
      // Its try is under way and its entry is still in the journal: dropped when the try ends,
      // whatever it came to (the report is not seen again, not even after a restart).
      it->second.gone = true;
      it->second.again = false;
      return;
    }
    queued = queued || it->second.queued;
    gone.push_back(it->first);
  });
  for (const auto& [p, e] : journal->Tree(path))
    if (!states.contains(p)) gone.push_back(p);
  for (const auto& p : gone) {
    states.erase(p);
    (void)journal->Done(p);
    DeliveryBoard::Process().Forget(p);
  }
  if (queued) std::erase_if(ready, [&](const Item& i) { return PathWithin(i.path, path); });
  deliveries->ForgetScheduleTree(path);
}

void UploadQueue::Moved(const std::string& from, const std::string& to,
                        const std::string& workDir) {
  if (journal == nullptr) return;
  MutexLock lock(mu);
  bool any = false;
  // The new entry is written before the old one is cleared.
  for (const auto& [p, e] : journal->Tree(from)) {
    submit(to + p.substr(from.size()), workDir);
    any = true;
  }
  if (any) remove(from);
}

size_t UploadQueue::Pending() const {
  MutexLock lock(mu);
  return journal == nullptr ? 0 : journal->Count();
}

bool UploadQueue::Pending(const std::string& path) const {
  MutexLock lock(mu);
  return journal != nullptr && journal->Contains(path);
}

size_t UploadQueue::Busy() const {
  MutexLock lock(mu);
  return ready.size() + running;
}

void UploadQueue::work() {
  MutexLock lock(mu);
  for (;;) {
    if (stopping && ready.empty()) return;
    for (auto& p : stopping || !deliveries ? std::vector<std::string>{}
                                           : deliveries->TakeDue(RetrySchedule::Clock::now())) {
      auto it = states.find(p);
      if (it == states.end() || it->second.queued || it->second.running) continue;
      it->second.queued = true;
      ready.push_back(Item{std::move(p), it->second.workDir});
    }
    if (ready.empty()) {
      ++idle;
      if (auto due = deliveries ? deliveries->NextDue() : std::nullopt) {
        cv.WaitUntil(lock, *due);
      } else {
        cv.Wait(lock);
      }
      --idle;
      continue;
    }
    Item item = std::move(ready.front());
    ready.pop_front();
    ++running;
    State& st = states[item.path];
    st.queued = false;
    st.running = true;
    lock.Unlock();
    Done done = attempt(item.path, item.workDir);
    lock.Lock();
    --running;
    finish(item.path, done);
  }
}

void UploadQueue::finish(const std::string& path, const Done& done) {
  auto it = states.find(path);
  if (it == states.end()) return;
  State& st = it->second;
  st.running = false;
  // Only a delivered upload can leave torn content behind; a failed one is tried again on its
  // own schedule (or given up), not at once, which would hammer a service that is down.
  if (done.outcome == Outcome::kDelivered && done.changedMeanwhile && !st.gone && !st.again) {
    Logf("{} changed while it was sent: it goes up once more", path);
    st.again = true;
  }
  if (st.again) {
    // A newer change came in while this one was sent: send the file once more.
    st.again = false;
    st.queued = true;
    if (deliveries) deliveries->ForgetSchedule(path);
    ready.push_back(Item{path, st.workDir});
    cv.NotifyOne();
    return;
  }
  if (journal == nullptr) {
    states.erase(it);
    return;
  }
  if (st.gone) {
    // The watcher reported it removed or renamed while it was sent; a rename has carried the
    // entry to the new name already.
    states.erase(it);
    (void)deliveries->Delivered(path);
    DeliveryBoard::Process().Forget(path);
    return;
  }
  if (done.outcome != Outcome::kFailed) states.erase(it);
  PendingDeliveries::Outcome recorded;
  recorded.kind = done.outcome;
  recorded.notBefore = done.notBefore;
  deliveries->RecordOutcome(path, "upload", recorded);
  // An idle worker recomputes its wake-up time for the retry.
  if (done.outcome == Outcome::kFailed) cv.NotifyOne();
}

}  // namespace vorn
