// The local mirror: repeats watched changes inside the destination tree. Runs only on the event
// loop thread, one event at a time; logs its errors and never returns them.
#pragma once

#include <string>

#include "base/error.h"
#include "base/source_file.h"
#include "watch/file_event.h"

namespace vorn {

// Repeats one change in the destination tree. Errors are logged here; the result tells the
// caller (durable mode) whether the change was carried out. sources: the watched folders a
// source link may lead into (null: anywhere). Nothing is done through a link inside dstPath.
Status executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                  const std::string& workDir, const SourceScope* sources = nullptr);

// What a mirror operation's result for the watched path means for the delivery board: a
// refusal (ErrorKind::kRefused: a link that leads out, a name or size the mirror's disk cannot
// hold) is listed there and logged the first time ("Not copied: <path>: <reason>"), and true is
// returned; a success clears what the board said of path.
bool NoteRefusal(const std::string& path, const Status& st);

// The place of a watched path in the destination tree: workDir (cwd) cut from its front, the
// rest joined under dstPath and cleaned. createDestinationPath is this with its log lines.
std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd);

// mirroredPath, after logging the three mapping lines.
std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd);

}  // namespace vorn
