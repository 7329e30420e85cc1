/*
 * Reads and writes files through raw descriptors, turning errno into an Error that names the path.
 * Reads gather chunks until end of file. An atomic write opens the parent folder, fills a
 * ReplacementFile there, commits it and then flushes the folder; a failed write returns before
 * Commit.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/flush.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "base/unique_fd.h"

namespace vorn {

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SysError("open", path, errno));
  return ReadAllFrom(fd.get(), path);
}

Result<std::string> ReadAllFrom(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read, so the call is repeated.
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
    // The stat succeeded, so errno holds no reason; ENOTDIR is supplied by hand.
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // The recursion ends at an existing folder, at an empty parent (a relative name such as "a") or
  // at the root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may have created dir since the stat above, or
  // because "a/" was already made as its own parent "a".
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
    // A write may take fewer bytes than offered: 10 offered and 4 taken leaves 6 for the next
    // round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = ParentDir(path);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) return Fail(SysError("open", path, errno));
  return WriteFileAtomicAt(dirFd.get(), path, data);
}

Status WriteFileAtomicAt(int dirFd, const std::string& path, std::string_view data) {
  // Mode 0600: tokens and state are never readable by others.
  ReplacementFile file(dirFd, path, 0600);
  if (Status s = file.Open(BaseName(path)); !s) return s;
  if (Status s = WriteAllTo(file.fd(), data, path); !s) return s;
  if (Status s = file.Commit(); !s) return s;
  // Make the rename itself durable; a failure here loses nothing already written.
  (void)FlushFolder(dirFd);
  return Ok();
}

}  // namespace vorn
