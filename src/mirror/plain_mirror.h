// The local mirror: repeats watched changes inside the destination tree. Runs only on the event
// loop thread, one event at a time; logs its errors and never returns them.
#pragma once

#include <string>

#include "base/error.h"
#include "watch/file_event.h"

namespace vorn {

// Repeats one change in the destination tree. Errors are logged here; the result tells the
// caller (durable mode) whether the change was carried out.
Status executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                  const std::string& workDir);

// The place of a watched path in the destination tree: workDir (cwd) cut from its front, the
// rest joined under dstPath and cleaned. createDestinationPath is this with its log lines.
std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd);

// mirroredPath, after logging the three mapping lines.
std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd);

}  // namespace vorn
