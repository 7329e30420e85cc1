// An entry's metadata as the watcher lists it: what stat gives, plus a short tag of the entry's
// birth time where the file system keeps one (ext4, xfs, btrfs, tmpfs on recent kernels). Also
// opening and querying by absolute path past the kernel's limit on one path (PATH_MAX, 4096
// bytes with the terminating zero), which a deep tree of long names exceeds: such a path is
// taken a stretch at a time, each relative to the folder the stretch before reached.
// Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/entry_meta.h"

namespace vorn {

// The birth time folded into a tag (see BirthTag).
BirthTag BirthTagOf(int64_t sec, uint32_t nsec);

// lstat of name relative to the folder open at dirfd (AT_FDCWD: the current directory, or name
// absolute), with the birth tag; follow: stat instead, following name's own link. Returns 0, or
// -1 with errno set as fstatat sets it.
int StatEntry(int dirfd, const char* name, struct stat& st, BirthTag& birth, bool follow = false);

// open(path, flags) for an absolute path of any length: a link in the path's last element is
// followed unless flags hold O_NOFOLLOW, links before it always, as open does. Returns the
// descriptor, or -1 with errno set.
int OpenPath(const std::string& path, int flags);

// StatEntry of an absolute path of any length.
int StatPath(const std::string& path, struct stat& st, BirthTag& birth, bool follow = false);

}  // namespace vorn
