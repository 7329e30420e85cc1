#include "cloud/upload_queue.h"

#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "state/delivery_board.h"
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
  if (journal == nullptr) {
    enqueue(Item{path, workDir});
    return;
  }
  // Recorded before the first attempt, so a crash from here on leaves it pending.
  // (A failed write is warned about once by the journal, which holds the listing back.)
  deliveries->Record(path, PendingEntry{});
  State& st = states[path];
  st.workDir = workDir;
  if (st.running) {
    st.again = true;
  } else if (!st.queued) {
    deliveries->ForgetSchedule(path);  // a newer change replaces the one that waits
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
    if (it->second.running) return;
    queued = queued || it->second.queued;
    gone.push_back(it->first);
  });
  for (const auto& [p, e] : journal->Tree(path))
    if (!states.contains(p)) gone.push_back(p);
  for (const auto& p : gone) {
    states.erase(p);
    (void)journal->Done(p);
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
    if (journal != nullptr) {
      State& st = states[item.path];
      st.queued = false;
      st.running = true;
    }
    lock.Unlock();
    Outcome outcome = attempt(item.path, item.workDir);
    lock.Lock();
    --running;
    finish(item.path, outcome);
  }
}

void UploadQueue::finish(const std::string& path, Outcome outcome) {
  if (journal == nullptr) return;
  auto it = states.find(path);
  if (it == states.end()) return;  // removed while it ran
  State& st = it->second;
  st.running = false;
  if (st.again) {
    // A newer change came in while this one was sent: send the file once more.
    st.again = false;
    st.queued = true;
    deliveries->ForgetSchedule(path);
    ready.push_back(Item{path, st.workDir});
    cv.NotifyOne();
    return;
  }
  if (outcome == Outcome::kFailed) {
    auto wait = deliveries->Failed(path);
    DeliveryBoard::Process().Failed(path, deliveries->Failures(path), wait);
    Logf("Upload of {} kept pending: next try in {}", path, FormatDuration(wait));
    cv.NotifyOne();  // an idle worker recomputes its wake-up time
    return;
  }
  states.erase(it);
  const int failures = deliveries->Delivered(path);
  if (failures > 0 && outcome != Outcome::kRefused) DeliveryBoard::Process().Forget(path);
  if (failures > 0 && outcome == Outcome::kDelivered) Logf("Pending upload done: {}", path);
}

}  // namespace vorn
