// Helpers for tests of the local mirror and the file-system connector: watcher events built
// from what is on disk, and capture of what an operation prints on standard output. Use from
// the test's main thread.
#pragma once

#include <functional>
#include <string>

#include "watch/file_event.h"

namespace vorn::testing {

// The event the watcher would report for path: OldPath empty for Create, path itself for other
// kinds unless oldPath is given; Info from lstat of path when it exists.
FileEvent EventFor(EventOp op, const std::string& path, const std::string& oldPath = "");

// Runs fn with standard output sent to a temporary file and returns what it printed.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace vorn::testing
