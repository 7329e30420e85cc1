// Kernel change notifications (inotify) for watched folders. They never say what changed, only
// which folders must be listed again: the listing stays the truth. One watch per folder. Owned
// and called by the polling thread alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace vorn {

class FolderNotifier {
 public:
  // inotify_add_watch's signature; tests replace it to fail as the kernel does.
  using AddWatchFn = std::function<int(int fd, const char* path, uint32_t mask)>;

  enum class Outcome {
    kNew,     // a watch was added (or moved here with its folder)
    kKept,    // the folder was watched already
    kRemote,  // its file system does not report other hosts' changes: not watched
    kLimit,   // the per-user watch limit is reached (ENOSPC)
    kFailed,  // any other failure, for example a folder removed meanwhile
  };

  // Fails when the kernel gives no inotify instance (EMFILE past max_user_instances).
  static Result<std::unique_ptr<FolderNotifier>> Open(AddWatchFn addWatch);
  ~FolderNotifier();
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // Watches the folder at path; err is set for kLimit and kFailed. followLink: a link at path
  // is followed (a watched folder that is a link to a folder), else such a link is not watched.
  // A path past the kernel's limit is watched through a descriptor of the folder.
  Outcome watch(const std::string& path, Error& err, bool followLink = false);
  // Ends the watch of the folder that was at path, unless its watch has moved on with the folder
  // to another path that is still watched.
  void unwatch(const std::string& path);
  bool watched(const std::string& path) const { return wdOf.contains(path); }
  size_t watchCount() const { return wdOf.size(); }

  // Reads every queued notification and adds to dirty each folder that had one, with the
  // folder above it (which lists the folder's own metadata). Returns false when the queue
  // overflowed: notifications were lost and everything must be listed again.
  bool drain(std::unordered_set<std::string>& dirty);

 private:
  FolderNotifier(int fd, AddWatchFn addWatch) : fd(fd), addWatch(std::move(addWatch)) {}

  const int fd;
  const AddWatchFn addWatch;
  std::unordered_map<int, std::string> pathOf;  // watch descriptor -> folder; "" once removed
  std::unordered_map<std::string, int> wdOf;
  std::vector<char> buf;
};

// Whether the file system holding path (or the folder open at fd) reports every change through
// notifications. Network and FUSE file systems (nfs, cifs/smb, fuse, 9p, ceph and the like) do
// not see other hosts' changes, and /proc and /sys send none.
bool NotifiesAllChanges(const std::string& path);
bool NotifiesAllChanges(int fd);

}  // namespace vorn
