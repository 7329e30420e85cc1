#include "base/replacement_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/flush.h"

namespace vorn {
namespace {

// Leaves room in NAME_MAX for the dot, the random part and the "~" of a temporary name.
constexpr size_t kTempBaseMax = 200;

std::string tempName(std::string_view base) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    static uint64_t counter = 0;
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
        ++counter;
  }
  // A name ending in "~" fails the watcher's name filter, so a copy into a watched folder
  // produces no events of its own.
  return fmt::format(".{}.{:016x}~", base.substr(0, kTempBaseMax), r);
}

// An unnamed file can only be given a name through /proc. Asked on every copy: one cheap
// call, and a /proc mounted or hidden later is noticed.
bool procFdUsable() { return ::access("/proc/self/fd", X_OK) == 0; }

}  // namespace

ReplacementFile::~ReplacementFile() {
  fd_.Close();
  if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
}

// Prefers an unnamed file, which a crash cannot leave behind; falls back to a named one where
// the file system or /proc does not allow that.
Status ReplacementFile::Open(std::string_view base) {
  base_ = base;
  if (procFdUsable()) {
    int fd = ::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_);
    if (fd >= 0) {
      fd_.Reset(fd);
      return Ok();
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return std::unexpected(SysError("open", dst_, errno));
    }
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = tempName(base);
    int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
    if (fd >= 0) {
      fd_.Reset(fd);
      name_ = std::move(name);
      return Ok();
    }
    if (errno != EEXIST || attempt == 16) return std::unexpected(SysError("open", dst_, errno));
  }
}

Status ReplacementFile::Commit(bool flush) {
  if (flush && FlushFileData(fd()) < 0) return std::unexpected(SysError("sync", dst_, errno));
  if (name_.empty()) {
    std::string procPath = fmt::format("/proc/self/fd/{}", fd());
    for (int attempt = 0;; ++attempt) {
      std::string name = tempName(base_);
      int rc = ::linkat(AT_FDCWD, procPath.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW);
      if (rc < 0 && errno != EEXIST) {
        // Without a usable /proc, a privileged process can still link the descriptor itself.
        int procErr = errno;
        rc = ::linkat(fd(), "", dirFd_, name.c_str(), AT_EMPTY_PATH);
        if (rc < 0 && errno != EEXIST) errno = procErr;
      }
      if (rc == 0) {
        name_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt == 16) {
        return std::unexpected(SysError("link", dst_, errno));
      }
    }
  }
  if (int err = fd_.Close(); err != 0) return std::unexpected(SysError("close", dst_, err));
  if (::renameat(dirFd_, name_.c_str(), dirFd_, base_.c_str()) < 0) {
    return std::unexpected(SysError("rename", dst_, errno));
  }
  name_.clear();
  return Ok();
}

}  // namespace vorn
