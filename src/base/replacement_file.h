// A file that replaces another in one step: written beside its destination (unnamed where the
// file system allows, else under a hidden name ending in "~", which the watcher's name filter
// ignores), flushed, then renamed over it, so a reader, or the folder after a crash, has the old
// file or the whole new one. Until Commit succeeds, destruction removes every trace of it. The
// mirror's copies and the service's own small files (token cache, durable state) both use it.
// One object per replacement, used from one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vorn {

class ReplacementFile {
 public:
  // dirFd: the destination's folder, open for the object's whole life; dst names the
  // destination in error texts; mode: the new file's permission bits (before the umask).
  ReplacementFile(int dirFd, std::string dst, mode_t mode = 0666)
      : dirFd_(dirFd), dst_(std::move(dst)), mode_(mode) {}
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  // Creates the new file for the destination named base inside the folder.
  Status Open(std::string_view base);
  int fd() const { return fd_.get(); }
  // Flushes the contents (unless the caller flushed the whole file system already), closes the
  // file and puts it in place of the destination in one rename. The folder is not flushed:
  // the caller does that once for all it replaced there.
  Status Commit(bool flush = true);

 private:
  int dirFd_;
  std::string dst_;
  mode_t mode_;
  std::string base_;
  UniqueFd fd_;
  std::string name_;  // set while a named file exists
};

}  // namespace vorn
