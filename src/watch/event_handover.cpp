/*
 * Passes items between threads through one slot, with one condition variable for every change of
 * state. Give fills the slot and sleeps until takeSlot, run by Next or NextUntil, empties it and
 * wakes it. After a close, whoever locks first settles a waiting item: a taker still gets it, Give
 * withdraws it.
 */
#include "watch/event_handover.h"

#include <utility>

namespace vorn {

Status EventHandover::Begin() {
  MutexLock lock(mu);
  if (closed) return Fail("polling cannot start: the watcher is closed");
  if (begun) return Fail("polling cannot start: it is already running");
  begun = true;
  return Ok();
}

bool EventHandover::Begun() const {
  MutexLock lock(mu);
  return begun;
}

bool EventHandover::Give(WatchItem item, const std::function<void()>& whileWaiting) {
  MutexLock lock(mu);
  bool placed = false;
  for (;;) {
    // The second pass, with placed set, finds an empty slot once the item was taken, even if
    // closed since.
    if (!slot || closed) {
      if (placed) {
        if (!slot) return true;
        slot.reset();  // closed before it was taken
        return false;
      }
      if (closed) return false;
      slot = std::move(item);
      placed = true;
      changed.NotifyAll();
      continue;
    }
    const auto beat = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (changed.WaitUntil(lock, beat) == std::cv_status::timeout && whileWaiting) {
      lock.Unlock();
      whileWaiting();
      lock.Lock();
    }
  }
}

WatchItem EventHandover::Next() {
  MutexLock lock(mu);
  while (!slot && !closed) changed.Wait(lock);
  return takeSlot();
}

std::optional<WatchItem> EventHandover::NextUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu);
  while (!slot && !closed) {
    // An item may arrive as the deadline passes, so the state outweighs the timeout.
    if (changed.WaitUntil(lock, deadline) == std::cv_status::timeout && !slot && !closed)
      return std::nullopt;
  }
  return takeSlot();
}

uint64_t EventHandover::EventsTaken() const {
  MutexLock lock(mu);
  return eventsTaken;
}

void EventHandover::Acknowledge() {
  MutexLock lock(mu);
  ++eventsAcknowledged;
}

bool EventHandover::Drained() const {
  MutexLock lock(mu);
  return eventsAcknowledged == eventsTaken;
}

WatchItem EventHandover::takeSlot() {
  if (slot) {
    // Errors are not counted: two events and one error need two Acknowledge calls.
    if (std::holds_alternative<FileEvent>(*slot)) ++eventsTaken;
    WatchItem item = std::move(*slot);
    slot.reset();
    changed.NotifyAll();
    return item;
  }
  return WatcherClosed{};
}

void EventHandover::Close() {
  MutexLock lock(mu);
  closed = true;
  changed.NotifyAll();
}

bool EventHandover::Closed() const {
  MutexLock lock(mu);
  return closed;
}

bool EventHandover::Pause(std::chrono::steady_clock::time_point until) {
  MutexLock lock(mu);
  // Slot changes wake this wait too; only a close or the deadline ends it.
  while (!closed && changed.WaitUntil(lock, until) != std::cv_status::timeout) {
  }
  return !closed;
}

}  // namespace vorn
