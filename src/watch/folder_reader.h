// Reads one open folder's entries with their metadata, the step that the parallel walk and the
// incremental refresh share. Stateless; any thread, each with its own buffer.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "watch/entry_stat.h"

namespace vorn {

enum class FolderRead {
  kRead,      // every entry was handed over
  kVanished,  // the folder was removed since it was opened: treat it as empty
  kFailed,    // err says why
};

namespace folder_reader_detail {
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace folder_reader_detail

// Reads the folder open at fd (not closed here) whose path is path. Calls
// onEntry(name, st, birth, listed) for every entry that passes the name test (listed) or is a
// folder (which is descended into even when its name fails). Entries that excluded(name, isDir)
// leaves out are skipped whole, unqueried when the folder tells their type. An entry that
// vanishes between reading the folder and querying it is skipped. nested: the folder lies
// beneath a watched folder, so its own removal while it is read is no error. stop() is asked
// after each block of entries.
template <class Passes, class Excluded, class OnEntry, class Stop>
FolderRead ReadFolder(int fd, const std::string& path, bool nested, const Passes& passes,
                      const Excluded& excluded, std::vector<char>& buf, Error& err,
                      OnEntry&& onEntry, Stop&& stop) {
  if (buf.empty()) buf.resize(64 * 1024);
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Removed since it was opened, which needs it empty: it is listed empty this time and
      // found gone the next. A watched folder itself is the caller's to report.
      if (errno == ENOENT && nested) return FolderRead::kVanished;
      err = SysError("readdirent", path, errno);
      return FolderRead::kFailed;
    }
    if (n == 0) return FolderRead::kRead;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<folder_reader_detail::Dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      std::string_view nv(name);
      const bool pass = passes(nv);
      // A name that fails is listed only to reach what lies beneath a folder.
      if (!pass && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
      const bool typed = d->d_type != DT_UNKNOWN;
      if (typed && excluded(nv, d->d_type == DT_DIR)) continue;
      struct stat st;
      BirthTag birth;
      if (StatEntry(fd, name, st, birth) != 0) {
        if (errno == ENOENT) continue;  // vanished since the folder was read
        int e = errno;
        std::string child = path;
        AppendComponent(child, nv);
        err = SysError("lstat", child, e);
        return FolderRead::kFailed;
      }
      if (!pass && !S_ISDIR(st.st_mode)) continue;
      if (!typed && excluded(nv, S_ISDIR(st.st_mode))) continue;
      onEntry(nv, st, birth, pass);
    }
    if (stop()) return FolderRead::kRead;
  }
}

// Whether an open of a folder failed because the folder was removed or replaced since its
// parent was read: it is skipped for this round, not an error.
inline bool ReplacedSinceRead(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace vorn
