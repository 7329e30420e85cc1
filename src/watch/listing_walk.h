// The parallel walk that lists watched trees into a TreeListing. It knows nothing of rounds or
// events: it is given root paths, a name test and a device table, and returns the listing or
// the first error it met. One walk per listing; run() is called once, from one thread, and
// starts worker threads of its own that end before it returns.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "watch/exclude_set.h"
#include "watch/tree_listing.h"

namespace vorn {

// Decides from a base name whether an entry is listed. A folder that fails is still descended
// into, so that what lies beneath it can be listed.
using NameTest = std::function<bool(std::string_view baseName)>;

// Folders are opened without following links, closed on exec.
inline constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A watched folder that is itself a link to a folder is that folder: its own link is followed
// (and only that one).
inline constexpr int kRootOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

class ListingWalk {
 public:
  // Runs before a folder is read, on the worker that reads it: several may run at once.
  using FolderHook = std::function<void(const std::string& path)>;

  // excludes: the entries left out whole (never descended into), or null. beforeRead: or empty.
  ListingWalk(unsigned workers, NameTest passes, DeviceTable& devices,
              const ExcludeSet* excludes = nullptr, FolderHook beforeRead = {});

  // Lists rootPaths[r] with everything beneath it where walked[r]; the others get kNone.
  // expected: entries the caller expects, to size the arrays once.
  Result<std::unique_ptr<TreeListing>> run(const std::vector<std::string>& rootPaths,
                                           const std::vector<bool>& walked, size_t expected);

 private:
  struct Chunk {
    NodeArray nodes;
    NameArena names;
  };
  // Children of a folder that were listed by a worker other than the folder's own.
  struct Link {
    uint32_t parentChunk, parentIdx, childChunk, first, count;
  };
  struct Task {
    int fd;
    uint32_t chunk, node, depth;
    std::string path;
  };
  struct Worker {
    unsigned id = 0;
    Chunk chunk;
    std::vector<Link> links;
    std::vector<char> buf;
    dev_t lastDev = 0;
    uint16_t lastDevIdx = 0;
    bool hasDev = false;
  };

  uint32_t appendNode(Worker& w, std::string_view name, const struct stat& st, BirthTag birth,
                      uint8_t flags, uint32_t parent);
  void fail(Error e) EXCLUDES(qmu);
  void closeQueued() REQUIRES(qmu);
  bool hungry() const;
  void push(Task t) EXCLUDES(qmu);
  void workerLoop(Worker& w) EXCLUDES(qmu);
  void listDir(Worker& w, int fd, uint32_t pChunk, uint32_t pIdx, std::string& path,
               uint32_t depth);
  Result<std::unique_ptr<TreeListing>> flatten(std::vector<uint32_t> rootNodes);

  const NameTest passes;
  DeviceTable& devices;
  const ExcludeSet* const excludes;
  const FolderHook beforeRead;
  std::vector<Worker> workers;

  Mutex qmu;
  CondVar qcv;
  std::deque<Task> queue GUARDED_BY(qmu);
  int active GUARDED_BY(qmu) = 0;
  std::atomic<int> idle{0};
  std::atomic<size_t> queued{0};
  std::atomic<bool> aborted{false};
  bool failed GUARDED_BY(qmu) = false;
  Error firstError GUARDED_BY(qmu);
};

}  // namespace vorn
