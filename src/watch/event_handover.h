// The hand-over of a watcher's results from the polling thread to the event loop: one slot,
// filled by the polling thread and emptied by the event loop, so that the polling thread waits
// until each event is taken before it goes on. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "base/error.h"
#include "base/mutex.h"
#include "watch/file_event.h"

namespace vorn {

// The notice that the watcher was closed; nothing follows it.
struct WatcherClosed {};

// What Next hands over: one event, one listing error, or the closed notice.
using WatchItem = std::variant<FileEvent, Error, WatcherClosed>;

class EventHandover {
 public:
  // Polling starts: fails when it has already started or the hand-over is closed.
  Status Begin() EXCLUDES(mu);
  bool Begun() const EXCLUDES(mu);

  // Polling thread: waits for the slot to be free, puts item in and waits for it to be taken;
  // false when closed first. whileWaiting is called about once a second meanwhile, without
  // the lock, so a slow event loop does not look like a hung poller.
  bool Give(WatchItem item, const std::function<void()>& whileWaiting) EXCLUDES(mu);

  // Blocks until an item is given or the hand-over is closed.
  WatchItem Next() EXCLUDES(mu);
  // Next that gives up at the deadline, returning nothing.
  std::optional<WatchItem> NextUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu);
  // Events taken so far.
  uint64_t EventsTaken() const EXCLUDES(mu);
  // The event loop is done with one more event it took (called after handling each).
  void Acknowledge() EXCLUDES(mu);
  // Every event taken so far is acknowledged.
  bool Drained() const EXCLUDES(mu);

  // Next returns WatcherClosed from then on, and Give and Pause return false. Idempotent.
  void Close() EXCLUDES(mu);
  bool Closed() const EXCLUDES(mu);
  // Waits until the deadline; false when closed first (or before).
  bool Pause(std::chrono::steady_clock::time_point until) EXCLUDES(mu);

 private:
  // With the slot filled or the hand-over closed.
  WatchItem takeSlot() REQUIRES(mu);

  mutable Mutex mu;
  CondVar changed;  // the slot was filled or emptied, or the hand-over closed
  std::optional<WatchItem> slot GUARDED_BY(mu);
  uint64_t eventsTaken GUARDED_BY(mu) = 0;
  uint64_t eventsAcknowledged GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  bool begun GUARDED_BY(mu) = false;
};

}  // namespace vorn
