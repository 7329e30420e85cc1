#include "mirror/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/file_io.h"
#include "base/flush.h"
#include "base/format.h"
#include "base/replacement_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace vorn {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kKernelChunk = size_t{1} << 30;
constexpr int kMaxLinkDepth = 40;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path that writing through `path` would reach: symbolic links at its end are followed,
// dangling ones included, so a copy updates a link's target rather than replacing the link.
Result<std::string> resolveFinalLinks(const std::string& dst) {
  std::string path = dst;
  for (int depth = 0;; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) return path;
    if (depth == kMaxLinkDepth) return std::unexpected(SysError("open", dst, ELOOP));
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(SysError("open", dst, errno));
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? target : std::string(DirName(path)) + "/" + target;
  }
}

// Streams the rest of `in` into `out`. The kernel copies while it can; a source it refuses
// (another file system on older kernels, files whose size reads as zero) goes through a
// buffer instead.
Status copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel = true;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
      if (n > 0) continue;
      if (n == 0) {
        // Files under /proc and the like report size zero to the kernel copy; a read
        // confirms the end.
        kernel = false;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EPERM || errno == ETXTBSY) {
        kernel = false;
        continue;
      }
      return std::unexpected(SysError("write", dst, errno));
    }
    if (!buf) buf = std::make_unique<char[]>(kBufferSize);
    ssize_t n = ::read(in, buf.get(), kBufferSize);
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", src, errno));
    }
    if (Status st = WriteAllTo(out, std::string_view(buf.get(), static_cast<size_t>(n)), dst);
        !st) {
      return st;
    }
  }
}


}  // namespace

std::string ModeText(mode_t mode) {
  std::string text;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) text += 'd';
  if (type == S_IFLNK) text += 'L';
  if (type == S_IFBLK || type == S_IFCHR) text += 'D';
  if (type == S_IFIFO) text += 'p';
  if (type == S_IFSOCK) text += 'S';
  if (mode & S_ISUID) text += 'u';
  if (mode & S_ISGID) text += 'g';
  if (type == S_IFCHR) text += 'c';
  if (mode & S_ISVTX) text += 't';
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK) {
    text += '?';
  }
  if (text.empty()) text += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return text;
}

namespace {

// CopyFile's log lines and checks. False when the source is no regular file: nothing to copy.
Result<bool> checkCopy(const std::string& src, const std::string& dst) {
  struct stat srcStat {};
  const int srcErr = ::stat(src.c_str(), &srcStat) < 0 ? errno : 0;
  Log("Copying file from", src, "to", dst);
  if (srcErr != 0) return std::unexpected(SysError("stat", src, srcErr));
  Log("Source file info:", BaseName(src), srcStat.st_size, ModeText(srcStat.st_mode));
  if (!S_ISREG(srcStat.st_mode)) return false;
  LogLine("Source file is a regular file, can stat?");

  struct stat dstStat {};
  if (::stat(dst.c_str(), &dstStat) < 0) {
    if (errno != ENOENT) {
      Error err = SysError("stat", dst, errno);
      Log("Error stating destination file:", err);
      return std::unexpected(std::move(err));
    }
  } else {
    if (!S_ISREG(dstStat.st_mode)) {
      return Fail("CopyFile: non-regular destination file {} ({})", BaseName(dst),
                  Quote(ModeText(dstStat.st_mode)));
    }
    if (sameFile(srcStat, dstStat)) {
      return Fail("CopyFile: {} and {} are the same file", src, dst);
    }
  }
  return true;
}

}  // namespace

// A copy written beside its destination but not yet flushed or in place.
struct PreparedCopy {
  UniqueFd dirFd;
  std::string dir;
  dev_t dev = 0;
  std::unique_ptr<ReplacementFile> tmp;
};

namespace {

// The new file written beside dst, with the old file's owner and mode; null when the source
// turned out to be no regular file.
Result<std::unique_ptr<PreparedCopy>> prepareCopy(const std::string& src, const std::string& dst,
                                                  const CopyOptions& options) {
  // Non-blocking, so that a source swapped for a named pipe since CopyFile looked at it
  // cannot stall the event loop.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in.ok()) return std::unexpected(SysError("open", src, errno));
  struct stat srcStat {};
  if (::fstat(in.get(), &srcStat) < 0) return std::unexpected(SysError("stat", src, errno));
  if (!S_ISREG(srcStat.st_mode)) return nullptr;

  auto target = resolveFinalLinks(dst);
  if (!target) return std::unexpected(target.error());
  auto copy = std::make_unique<PreparedCopy>();
  copy->dir = DirName(*target);
  const std::string base(BaseName(*target));

  copy->dirFd.Reset(::open(copy->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy->dirFd.ok()) return std::unexpected(SysError("open", dst, errno));

  struct stat old {};
  bool replacing = ::fstatat(copy->dirFd.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && sameFile(old, srcStat)) {
    return Fail("CopyFile: {} and {} are the same file", src, dst);
  }

  copy->tmp = std::make_unique<ReplacementFile>(copy->dirFd.get(), dst);
  if (auto st = copy->tmp->Open(base); !st) return std::unexpected(st.error());
  if (replacing && S_ISREG(old.st_mode)) {
    // Owner first: changing it clears setuid and setgid, which the mode then restores.
    if (::geteuid() == 0 && ::fchown(copy->tmp->fd(), old.st_uid, old.st_gid) < 0) {
      return std::unexpected(SysError("chown", dst, errno));
    }
    if (::fchmod(copy->tmp->fd(), old.st_mode & 07777) < 0) {
      return std::unexpected(SysError("chmod", dst, errno));
    }
  }
  if (options.keepMode && ::fchmod(copy->tmp->fd(), srcStat.st_mode & 07777) < 0) {
    return std::unexpected(SysError("chmod", dst, errno));
  }
  if (auto st = copyBytes(in.get(), copy->tmp->fd(), src, dst); !st) {
    return std::unexpected(st.error());
  }
  if (options.keepTime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, srcStat.st_mtim};
    if (::futimens(copy->tmp->fd(), times) < 0) {
      return std::unexpected(SysError("chtimes", dst, errno));
    }
  }
  struct stat dirStat {};
  if (::fstat(copy->dirFd.get(), &dirStat) == 0) copy->dev = dirStat.st_dev;
  return copy;
}

// The rename lives in the folder; flushing it makes the new file survive a crash.
Status syncFolder(int dirFd, const std::string& dir) {
  if (FlushFolder(dirFd) < 0 && errno != EINVAL)
    return std::unexpected(SysError("sync", dir, errno));
  return Ok();
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst, const CopyOptions& options) {
  auto copy = checkCopy(src, dst);
  if (!copy) return std::unexpected(copy.error());
  if (!*copy) return Ok();
  return copyFileContents(src, dst, options);
}

Status copyFileContents(const std::string& src, const std::string& dst,
                        const CopyOptions& options) {
  auto copy = prepareCopy(src, dst, options);
  if (!copy) return std::unexpected(copy.error());
  if (!*copy) return Ok();
  if (auto st = (*copy)->tmp->Commit(); !st) return st;
  return syncFolder((*copy)->dirFd.get(), (*copy)->dir);
}

CopyBatch::CopyBatch(CopyOptions options) : options(options) {}
CopyBatch::~CopyBatch() = default;

Status CopyBatch::Add(const std::string& src, const std::string& dst) {
  auto check = checkCopy(src, dst);
  if (!check) return std::unexpected(check.error());
  if (!*check) {
    copies.emplace_back();  // nothing to put in place; its result is success
    return Ok();
  }
  auto copy = prepareCopy(src, dst, options);
  if (!copy) return std::unexpected(copy.error());
  copies.push_back(std::move(*copy));
  return Ok();
}

std::vector<Status> CopyBatch::Commit() {
  std::vector<Status> out(copies.size(), Ok());
  // One flush per file system writes every new file's data before any of them is renamed.
  std::vector<dev_t> flushed;
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto& c = copies[i];
    if (!c || std::find(flushed.begin(), flushed.end(), c->dev) != flushed.end()) continue;
    if (FlushFileSystem(c->tmp->fd()) < 0) {
      // Without the flush no copy on that file system may replace its old file.
      const int err = errno;
      for (size_t j = i; j < copies.size(); ++j) {
        if (copies[j] && copies[j]->dev == c->dev) {
          out[j] = std::unexpected(SysError("sync", copies[j]->dir, err));
        }
      }
    }
    flushed.push_back(c->dev);
  }
  std::vector<std::pair<int, std::string>> folders;
  for (size_t i = 0; i < copies.size(); ++i) {
    auto& c = copies[i];
    if (!c || !out[i]) continue;
    out[i] = c->tmp->Commit(/*flush=*/false);
    if (out[i] && std::find_if(folders.begin(), folders.end(), [&](const auto& f) {
                    return f.second == c->dir;
                  }) == folders.end()) {
      folders.emplace_back(c->dirFd.get(), c->dir);
    }
  }
  for (const auto& [fd, dir] : folders) {
    if (Status st = syncFolder(fd, dir); !st) {
      for (size_t i = 0; i < copies.size(); ++i)
        if (copies[i] && copies[i]->dir == dir && out[i]) out[i] = st;
    }
  }
  copies.clear();
  return out;
}

Status RemoveFile(const std::string& dst) {
  struct stat st {};
  if (::stat(dst.c_str(), &st) < 0) return std::unexpected(SysError("stat", dst, errno));
  if (S_ISDIR(st.st_mode)) {
    WriteAll(STDOUT_FILENO,
             "This is a directory, this is just a standard log, no action is required\n");
  }
  // remove_all removes symbolic links themselves and never descends through them.
  std::error_code ec;
  std::filesystem::remove_all(dst, ec);
  if (ec) return Fail("Couldnt delete regular file: {}", dst);
  return Ok();
}

Status RenameFile(const std::string& oldPath, const std::string& newPath) {
  // rename(2) would replace an empty folder; the mirror never lets a rename swallow a folder.
  struct stat newStat {};
  if (::lstat(newPath.c_str(), &newStat) == 0 && S_ISDIR(newStat.st_mode)) {
    struct stat oldStat {};
    if (::lstat(oldPath.c_str(), &oldStat) < 0 || oldPath == newPath ||
        !sameFile(oldStat, newStat)) {
      return Fail("There was a problem while renaming a regular file");
    }
  }
  if (::rename(oldPath.c_str(), newPath.c_str()) < 0) {
    return Fail("There was a problem while renaming a regular file");
  }
  return Ok();
}

Status SyncFolder(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(SysError("open", dir, errno));
  if (FlushFolder(fd.get()) < 0 && errno != EINVAL) {
    return std::unexpected(SysError("sync", dir, errno));
  }
  return Ok();
}

Status Mkdir(const std::string& dirPath, mode_t perms) {
  mode_t mode = perms & 0777;
  if (perms & S_ISUID) mode |= S_ISUID;
  if (perms & S_ISGID) mode |= S_ISGID;
  if (perms & S_ISVTX) mode |= S_ISVTX;
  while (::mkdir(dirPath.c_str(), mode) < 0) {
    if (errno != EINTR) return std::unexpected(SysError("mkdir", dirPath, errno));
  }
  return Ok();
}

Status ChangeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 07777) < 0)
    return std::unexpected(SysError("chmod", path, errno));
  return Ok();
}

}  // namespace vorn
