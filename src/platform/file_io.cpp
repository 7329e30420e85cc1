/*
 * Reads and writes whole files and creates folder chains with plain POSIX calls, returning
 * failures as errors that carry the operation and path. WriteFileAtomic fills a temporary file
 * through WriteAllTo, then renames it over the target, so readers see either the old content or
 * the new.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace vorn {

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  // Missing parents are made first: for a/b/c the recursion reaches a, then creates b and c on the
  // way back. An empty parent or the root ends it.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // A write may be partial: if 4 of 10 bytes went out, the loop continues with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path p(path);
  // Placed beside the target because rename cannot cross filesystems.
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600: tokens and state are never readable by others.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  Status s = WriteAllTo(fd, data, tmp);
  // Synced before the rename, so a crash cannot leave the final name on unwritten data.
  if (s && ::fsync(fd) != 0) s = Fail(SysError("sync", tmp, errno));
  // Closes even after a failure, but keeps the first error.
  if (::close(fd) != 0 && s) s = Fail(SysError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0)
    s = Fail(SysError("rename", tmp + " " + path, errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dirFd = ::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Ok();
}

}  // namespace vorn
