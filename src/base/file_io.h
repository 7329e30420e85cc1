// Whole-file reads and writes for the small files the service keeps (the configuration, the
// token cache, the durable state). Free functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// The file's whole contents; errors read "open <path>: reason" or "read <path>: reason".
Result<std::string> ReadWholeFile(const std::string& path);

// The rest of an open file's contents; errors read "read <path>: reason".
Result<std::string> ReadAllFrom(int fd, const std::string& path);

// Creates dir and every missing parent, each new one with mode 0700.
Status MakeDirs(const std::string& dir);

// Writes all of data to fd, going on after short writes and EINTR; errors name path.
Status WriteAllTo(int fd, std::string_view data, const std::string& path);

// Replaces path with data so that a reader, or the file after a crash, is the old file or the
// new one whole (a ReplacementFile of mode 0600, then a flush of the folder). Errors name path.
Status WriteFileAtomic(const std::string& path, std::string_view data);
// The same in the folder open at dirFd, which the caller has checked: path's last element is
// the name there, the rest names the file in error texts.
Status WriteFileAtomicAt(int dirFd, const std::string& path, std::string_view data);

}  // namespace vorn
