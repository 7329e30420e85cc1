/*
 * Removes an entry, creates another at once and compares device and inode numbers to see whether
 * the number came back. That is up to the file system, so on a miss the new entry is removed
 * again, while the old one stays gone.
 */
#include "inode_reuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn::testing {

bool BirthTimeKnown(const std::string& path) {
  struct statx sx {};
  // statx can succeed without supplying a birth time; the returned mask tells.
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
         (sx.stx_mask & STATX_BTIME) != 0;
}

bool ReplaceReusingInode(const std::string& from, const std::string& to,
                         const std::string& content) {
  struct stat old {};
  if (::stat(from.c_str(), &old) != 0 || ::unlink(from.c_str()) != 0) return false;
  std::ofstream(to, std::ios::binary | std::ios::trunc) << content;
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  struct stat now {};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0 && ::stat(to.c_str(), &now) == 0 &&
      now.st_ino == old.st_ino && now.st_dev == old.st_dev) {
    return true;
  }
  ::unlink(to.c_str());
  return false;
}

bool RemakeFolderReusingInode(const std::string& from, const std::string& to) {
  struct stat old {};
  std::error_code ec;
  // remove_all returns the number of entries removed, so 0 means nothing was there, and ec reports
  // a removal that stopped partway.
  if (::stat(from.c_str(), &old) != 0 || std::filesystem::remove_all(from, ec) == 0 || ec ||
      ::mkdir(to.c_str(), 0755) != 0) {
    return false;
  }
  struct stat now {};
  if (::stat(to.c_str(), &now) == 0 && now.st_ino == old.st_ino && now.st_dev == old.st_dev) {
    return true;
  }
  ::rmdir(to.c_str());
  return false;
}

}  // namespace vorn::testing
