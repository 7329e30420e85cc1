// Inode reuse on demand: a file removed and another one created at once often get the same
// inode number (ext4 hands the freed one out again), as happens when a tree is replaced by a
// copy that keeps sizes and times (cp -p, tar, rsync -t). Plain functions; any thread.
#pragma once

#include <string>

namespace vorn::testing {

// Whether the file system of path reports birth times (statx STATX_BTIME).
bool BirthTimeKnown(const std::string& path);

// Removes the file at from and creates to with content and from's modification time. Returns
// true when the new file got from's inode number; otherwise removes to again and returns false
// (the caller sets the scene up once more and retries, a bounded number of times).
bool ReplaceReusingInode(const std::string& from, const std::string& to,
                         const std::string& content);

// Removes the folder at from with everything beneath it and makes an empty folder at to (on the
// same file system, outside from) that gets from's inode number, as a folder made soon after a
// removal often does. Returns true when it did; otherwise removes to again and returns false.
bool RemakeFolderReusingInode(const std::string& from, const std::string& to);

}  // namespace vorn::testing
