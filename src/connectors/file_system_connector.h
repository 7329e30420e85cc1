// The plain local file operations with which the local mirror repeats a change inside the
// destination folder: copy a file, remove a path with everything beneath it, rename a path and
// create one folder. Free functions without state; the service calls them from the event loop
// only, one at a time, and they take no locks. CopyFile writes its own log lines and RemoveFile
// one line on standard output; every other problem is returned, never logged.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error.h"

namespace vorn {

// An entry's mode as a text of type letters and permission characters: -rw-r--r--,
// drwxr-xr-x, Dcrw-rw-rw-. `mode` is a st_mode word.
std::string ModeText(mode_t mode);

// Copies the regular file src (symbolic links followed) to dst and flushes it to stable
// storage. A source that is not a regular file copies nothing and succeeds. The copy replaces
// dst in one step, so readers see the old file or the whole new one; an existing dst keeps
// its permission bits (and its owner when running as root).
Status CopyFile(const std::string& src, const std::string& dst);

// The byte copy behind CopyFile, without its checks: writes src into a fresh file beside dst,
// flushes it and renames it over dst. On failure dst is as it was and nothing is left behind.
Status copyFileContents(const std::string& src, const std::string& dst);

// Removes dst and everything beneath it; symbolic links are removed, never followed. A folder
// (after following a link) is announced with one line on standard output.
Status RemoveFile(const std::string& dst);

// Renames oldPath to newPath in one step. An existing file at newPath is replaced; an existing
// folder there makes the rename fail.
Status RenameFile(const std::string& oldPath, const std::string& newPath);

// Creates the single folder dirPath with the permission, setuid, setgid and sticky bits of
// perms, reduced by the process's file-creation mask.
Status Mkdir(const std::string& dirPath, mode_t perms);

// Test seam, and nothing else: the call with which the copy flushes its new file before renaming
// it into place (fsync(2) unless replaced). Tests put a counting or failing stand-in here, from
// the test thread while no copy runs; nullptr puts fsync back.
using FileSyncForTesting = int (*)(int fd);
void SetFileSyncForTesting(FileSyncForTesting sync);

}  // namespace vorn
