// Cloud upload dispatch: decides once at start-up whether uploads are on, then turns each
// created or changed file into an upload task. Built on the main thread before the event loop
// starts and only read afterwards, so its members need no lock.
#pragma once

#include <string>

#include "platform/file_event.h"

namespace vorn {

class VornCloudHandler {
 public:
  bool IsEnabled() const { return enabled; }
  // Entry point for the event loop; returns at once (uploads run on tasks of their own).
  void HandleFileOperation(const FileEvent& event, const std::string& workDir);

 private:
  bool enabled = false;
};

}  // namespace vorn
