#include "watch/folder_notifier.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/paths.h"
#include "watch/entry_stat.h"

namespace vorn {

namespace {

// IN_ONLYDIR: a folder replaced by a file between listing and watching is not watched;
// IN_DONT_FOLLOW: nor is a link to somewhere else.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW;

// statfs f_type of file systems whose changes may come from elsewhere, or that send nothing.
constexpr uint32_t kUnreported[] = {
    0x6969,      // nfs
    0x517b,      // smb
    0xfe534d42,  // smb2
    0xff534d42,  // cifs
    0x65735546,  // fuse
    0x01021997,  // 9p
    0x00c36400,  // ceph
    0x73757245,  // coda
    0x5346414f,  // afs
    0x6b414653,  // kafs
    0x564c,      // ncp
    0x7461636f,  // ocfs2
    0x01161970,  // gfs2
    0x0bd00bd0,  // lustre
    0x9fa0,      // proc
    0x62656572,  // sysfs
};

bool notifies(const struct statfs& fs) {
  const auto type = static_cast<uint32_t>(fs.f_type);
  return std::find(std::begin(kUnreported), std::end(kUnreported), type) == std::end(kUnreported);
}

}  // namespace

bool NotifiesAllChanges(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return true;  // gone: its parent's watch says so
  return notifies(fs);
}

bool NotifiesAllChanges(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;
  return notifies(fs);
}

Result<std::unique_ptr<FolderNotifier>> FolderNotifier::Open(AddWatchFn addWatch) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(SysError("inotify_init1", "", errno));
  if (!addWatch)
    addWatch = [](int f, const char* p, uint32_t m) { return ::inotify_add_watch(f, p, m); };
  return std::unique_ptr<FolderNotifier>(new FolderNotifier(fd, std::move(addWatch)));
}

FolderNotifier::~FolderNotifier() { ::close(fd); }

FolderNotifier::Outcome FolderNotifier::watch(const std::string& path, Error& err,
                                              bool followLink) {
  if (auto it = wdOf.find(path); it != wdOf.end() && pathOf[it->second] == path) {
    return Outcome::kKept;
  }
  int wd = -1;
  if (path.size() < PATH_MAX) {
    if (!NotifiesAllChanges(path)) return Outcome::kRemote;
    wd = addWatch(fd, path.c_str(), followLink ? kMask & ~IN_DONT_FOLLOW : kMask);
  } else {
    // inotify takes only a path: the folder is opened a stretch at a time and watched through
    // its descriptor's name in /proc, which leads to exactly the folder opened.
    const int dir =
        OpenPath(path, O_PATH | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (dir < 0) {
      err = SysError("open", path, errno);
      return Outcome::kFailed;
    }
    if (!NotifiesAllChanges(dir)) {
      ::close(dir);
      return Outcome::kRemote;
    }
    wd = addWatch(fd, ("/proc/self/fd/" + std::to_string(dir)).c_str(), kMask & ~IN_DONT_FOLLOW);
    const int e = errno;
    ::close(dir);
    errno = e;
  }
  if (wd < 0) {
    int e = errno;
    err = SysError("inotify_add_watch", path, e);
    return e == ENOSPC ? Outcome::kLimit : Outcome::kFailed;
  }
  // The same folder under another path (it was moved) keeps its descriptor.
  std::string& old = pathOf[wd];
  if (!old.empty() && old != path) {
    auto it = wdOf.find(old);
    if (it != wdOf.end() && it->second == wd) wdOf.erase(it);
  }
  old = path;
  wdOf[path] = wd;
  return Outcome::kNew;
}

void FolderNotifier::unwatch(const std::string& path) {
  auto it = wdOf.find(path);
  if (it == wdOf.end()) return;
  const int wd = it->second;
  wdOf.erase(it);
  auto p = pathOf.find(wd);
  if (p == pathOf.end() || p->second != path) return;
  // Kept as "" until IN_IGNORED, so that what is still queued for it is dropped.
  p->second.clear();
  ::inotify_rm_watch(fd, wd);
}

bool FolderNotifier::drain(std::unordered_set<std::string>& dirty) {
  bool complete = true;
  buf.resize(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        complete = false;
        continue;
      }
      auto it = pathOf.find(ev.wd);
      if (it == pathOf.end()) continue;
      if (ev.mask & IN_IGNORED) {
        // The watch is gone (its folder removed, or unwatched): only now may its number return.
        if (!it->second.empty()) {
          auto w = wdOf.find(it->second);
          if (w != wdOf.end() && w->second == ev.wd) wdOf.erase(w);
        }
        pathOf.erase(it);
        continue;
      }
      if (it->second.empty()) continue;
      dirty.insert(it->second);
      dirty.insert(std::string(DirName(it->second)));
    }
  }
  return complete;
}

}  // namespace vorn
