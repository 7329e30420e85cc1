// Where the event loop hands the watcher's changes: the local mirror or the cloud upload, chosen
// once at start. Every member runs on the event loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "watch/file_event.h"

namespace vorn {

class ChangeSink {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ChangeSink() = default;

  // Repeats one change (with its log lines) before the next event is taken.
  virtual void Handle(const FileEvent& event) = 0;
  // When RunDue has work (a retry, a batch to flush), if ever.
  virtual std::optional<TimePoint> NextDue() const { return std::nullopt; }
  virtual void RunDue() {}
  // Puts what is held back in place now (the run is ending).
  virtual void Flush() {}
  // Deliveries not yet done (durable mode), for the status line.
  virtual size_t Pending() const { return 0; }
};

}  // namespace vorn
