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
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
}

void UploadQueue::Submit(const std::string& path, const std::string& context) {
  std::lock_guard lock(mu);
  submitLocked(path, context);
}

void UploadQueue::submitLocked(const std::string& path, const std::string& context) {
  if (journal == nullptr) {
    enqueueLocked(Item{path, context});
    return;
  }
  // Recorded before the first attempt, so a crash from here on leaves it pending.
  // (A failed write is warned about once by the journal, which holds the listing back.)
  deliveries->Record(path, PendingEntry{});
  State& st = states[path];
  st.context = context;
  if (st.running) {
    st.again = true;
  } else if (!st.queued) {
    deliveries->ForgetSchedule(path);  // a newer change replaces the one that waits
    enqueueLocked(Item{path, context});
    st.queued = true;
  }
}

void UploadQueue::enqueueLocked(Item item) {
  ready.push_back(std::move(item));
  if (idle > 0) {
    cv.notify_one();
  } else {
    startWorkerLocked();
  }
}

void UploadQueue::startWorkerLocked() {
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
  std::lock_guard lock(mu);
  removedLocked(path);
}

// O(log n + entries beneath path): the states and the journal are ordered by path.
void UploadQueue::removedLocked(const std::string& path) {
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
                        const std::string& context) {
  if (journal == nullptr) return;
  std::lock_guard lock(mu);
  bool any = false;
  // The new entry is written before the old one is cleared.
  for (const auto& [p, e] : journal->Tree(from)) {
    submitLocked(to + p.substr(from.size()), context);
    any = true;
  }
  if (any) removedLocked(from);
}

size_t UploadQueue::Pending() const {
  std::lock_guard lock(mu);
  return journal == nullptr ? 0 : journal->Count();
}

size_t UploadQueue::Busy() const {
  std::lock_guard lock(mu);
  return ready.size() + running;
}

void UploadQueue::work() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping && ready.empty()) return;
    for (auto& p : stopping || !deliveries ? std::vector<std::string>{}
                                           : deliveries->TakeDue(RetrySchedule::Clock::now())) {
      auto it = states.find(p);
      if (it == states.end() || it->second.queued || it->second.running) continue;
      it->second.queued = true;
      ready.push_back(Item{std::move(p), it->second.context});
    }
    if (ready.empty()) {
      ++idle;
      if (auto due = deliveries ? deliveries->NextDue() : std::nullopt) {
        cv.wait_until(lock, *due);
      } else {
        cv.wait(lock);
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
    lock.unlock();
    Outcome outcome = attempt(item.path, item.context);
    lock.lock();
    --running;
    finishLocked(item.path, outcome);
  }
}

void UploadQueue::finishLocked(const std::string& path, Outcome outcome) {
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
    ready.push_back(Item{path, st.context});
    cv.notify_one();
    return;
  }
  if (outcome == Outcome::kFailed) {
    auto wait = deliveries->Failed(path);
    DeliveryBoard::Process().Failed(path, deliveries->Failures(path), wait);
    Logf("Upload of {} kept pending: next try in {}", path, FormatDuration(wait));
    cv.notify_one();  // an idle worker recomputes its wake-up time
    return;
  }
  states.erase(it);
  const int failures = deliveries->Delivered(path);
  if (failures > 0) DeliveryBoard::Process().Forget(path);
  if (failures > 0 && outcome == Outcome::kDelivered) Logf("Pending upload done: {}", path);
}

}  // namespace vorn
