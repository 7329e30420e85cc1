#include "watch/entry_stat.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/paths.h"

namespace vorn {

namespace {

// Cleared when the kernel (or a sandbox filter) refuses statx: plain fstatat from then on.
std::atomic<bool> statxWorks{true};

struct timespec fromStatx(const struct statx_timestamp& t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

}  // namespace

BirthTag BirthTagOf(int64_t sec, uint32_t nsec) {
  // A 64-bit mix of both parts, folded: births a second or a nanosecond apart get unrelated tags.
  uint64_t h = static_cast<uint64_t>(sec) * 0x9E3779B97F4A7C15ULL ^ (uint64_t{nsec} << 1 | 1);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  const auto tag = static_cast<BirthTag>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
  return tag != 0 ? tag : 1;
}

int StatEntry(int dirfd, const char* name, struct stat& st, BirthTag& birth, bool follow) {
  birth = 0;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statxWorks.load(std::memory_order_relaxed)) {
    struct statx sx;
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
      st = {};
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      st.st_mode = sx.stx_mode;
      st.st_nlink = sx.stx_nlink;
      st.st_uid = sx.stx_uid;
      st.st_gid = sx.stx_gid;
      st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
      st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
      st.st_atim = fromStatx(sx.stx_atime);
      st.st_mtim = fromStatx(sx.stx_mtime);
      st.st_ctim = fromStatx(sx.stx_ctime);
      if (sx.stx_mask & STATX_BTIME) birth = BirthTagOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
      return 0;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;
    statxWorks.store(false, std::memory_order_relaxed);
  }
  return ::fstatat(dirfd, name, &st, flags);
}

int OpenPath(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
  // Each stretch ends at a separator and is short enough for the kernel; a name is at most 255
  // bytes, so there always is one. Stretches before the last are folders on the way.
  int dirfd = AT_FDCWD;
  size_t at = 0;
  for (;;) {
    const size_t left = path.size() - at;
    const bool last = left < PATH_MAX;
    size_t end = path.size();
    if (!last) {
      end = path.rfind('/', at + PATH_MAX - 1);
      if (end == std::string::npos || end <= at) {
        if (dirfd != AT_FDCWD) ::close(dirfd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    // The root itself when the path's first stretch is "/" alone.
    const std::string stretch = end == 0 ? "/" : path.substr(at, end - at);
    const int fd =
        ::openat(dirfd, stretch.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (dirfd != AT_FDCWD) ::close(dirfd);
    if (fd < 0 || last) {
      errno = err;
      return fd;
    }
    dirfd = fd;
    at = end + 1;
  }
}

int StatPath(const std::string& path, struct stat& st, BirthTag& birth, bool follow) {
  if (path.size() < PATH_MAX) return StatEntry(AT_FDCWD, path.c_str(), st, birth, follow);
  const int dirfd = OpenPath(std::string(DirName(path)), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  const int r = StatEntry(dirfd, std::string(BaseName(path)).c_str(), st, birth, follow);
  const int err = errno;
  ::close(dirfd);
  errno = err;
  return r;
}

}  // namespace vorn
