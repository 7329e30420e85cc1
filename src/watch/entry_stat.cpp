#include "watch/entry_stat.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>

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

int StatEntry(int dirfd, const char* name, struct stat& st, BirthTag& birth) {
  birth = 0;
  if (statxWorks.load(std::memory_order_relaxed)) {
    struct statx sx;
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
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
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vorn
