// An entry's metadata as the watcher lists it: what stat gives, plus a short tag of the entry's
// birth time where the file system keeps one (ext4, xfs, btrfs, tmpfs on recent kernels).
// Stateless; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vorn {

// The birth time folded into 16 bits; 0 means none is known. Two different births get the same
// tag once in 65,536 on average.
using BirthTag = uint16_t;

BirthTag BirthTagOf(int64_t sec, uint32_t nsec);

// Two tags tell different entries only when both are known and differ.
inline bool BirthsDiffer(BirthTag a, BirthTag b) { return a != 0 && b != 0 && a != b; }

// lstat of name relative to the folder open at dirfd (AT_FDCWD: the current directory, or name
// absolute), with the birth tag. Returns 0, or -1 with errno set as fstatat sets it.
int StatEntry(int dirfd, const char* name, struct stat& st, BirthTag& birth);

}  // namespace vorn
