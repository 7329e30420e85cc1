#include "watch/listing_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/paths.h"
#include "watch/folder_reader.h"

namespace vorn {

namespace {

// Past this depth a walk no longer keeps the parent folder open while it descends, so deep
// trees cannot run out of file descriptors; those folders are opened by full path instead
// (OpenPath: a path past the kernel's limit a stretch at a time).
constexpr uint32_t kMaxHeldDepth = 96;

}  // namespace

ListingWalk::ListingWalk(unsigned nWorkers, NameTest passes, DeviceTable& devices,
                         const ExcludeSet* excludes, FolderHook beforeRead)
    : passes(std::move(passes)),
      devices(devices),
      excludes(excludes),
      beforeRead(std::move(beforeRead)),
      workers(nWorkers) {
  for (unsigned i = 0; i < nWorkers; ++i) workers[i].id = i;
}

Result<std::unique_ptr<TreeListing>> ListingWalk::run(const std::vector<std::string>& rootPaths,
                                                      const std::vector<bool>& walked,
                                                      size_t expected) {
  Worker& w0 = workers[0];
  // Untouched capacity costs address space only; growing a chunk costs a copy of it. The first
  // chunk becomes the listing, so it has room for a tree that grew a little.
  for (auto& w : workers) {
    const size_t room = &w == &workers[0] ? expected + expected / 16 + 64 : expected + 64;
    w.chunk.nodes.reserve(room);
    w.chunk.names.reserve(room * 24 + 1024);
  }
  std::vector<uint32_t> rootNodes(rootPaths.size(), kNone);
  // No worker runs yet; the lock only keeps the rules uniform.
  MutexLock lock(qmu);
  for (size_t r = 0; r < rootPaths.size(); ++r) {
    if (!walked[r]) continue;
    const std::string& path = rootPaths[r];
    struct stat st;
    BirthTag birth;
    if (StatPath(path, st, birth, true) != 0) {
      int err = errno;
      closeQueued();
      return Fail(SysError("lstat", path, err));
    }
    std::string_view base = BaseName(path);
    rootNodes[r] = appendNode(w0, base, st, birth, passes(base) ? kListed : 0, kNone);
    if (!S_ISDIR(st.st_mode)) continue;
    int fd = OpenPath(path, kRootOpenFlags);
    if (fd < 0) {
      int err = errno;
      closeQueued();
      return Fail(SysError("open", path, err));
    }
    queue.push_back(Task{fd, 0, rootNodes[r], 0, path});
  }
  queued.store(queue.size());
  // Every worker starts when there is work: the queue is theirs from now on, and an idle
  // worker is what the others hand folders to.
  const bool work = !queue.empty();
  lock.Unlock();
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < workers.size() && work; ++i)
      threads.emplace_back([this, i] { workerLoop(workers[i]); });
    workerLoop(w0);
  }
  lock.Lock();
  if (failed) return Fail(firstError);
  lock.Unlock();
  return flatten(std::move(rootNodes));
}

uint32_t ListingWalk::appendNode(Worker& w, std::string_view name, const struct stat& st,
                                 BirthTag birth, uint8_t flags, uint32_t parent) {
  if (!w.hasDev || w.lastDev != st.st_dev) {
    w.lastDev = st.st_dev;
    w.lastDevIdx = devices.indexOf(st.st_dev);
    w.hasDev = true;
  }
  Chunk& c = w.chunk;
  Node node;
  node.parent = parent;
  node.nameOff = static_cast<uint32_t>(c.names.size());
  node.nameLen = static_cast<uint8_t>(name.size());
  SetNodeStat(node, st, birth, w.lastDevIdx);
  node.flags = flags;
  c.names.append(name);
  c.nodes.push_back(node);
  return static_cast<uint32_t>(c.nodes.size() - 1);
}

void ListingWalk::fail(Error e) {
  MutexLock lock(qmu);
  if (!failed) {
    failed = true;
    firstError = std::move(e);
  }
  aborted.store(true);
  qcv.NotifyAll();
}

void ListingWalk::closeQueued() {
  for (auto& t : queue) ::close(t.fd);
  queue.clear();
}

// Another worker is waiting for work: hand it a folder instead of descending ourselves.
bool ListingWalk::hungry() const {
  return idle.load(std::memory_order_relaxed) > 0 && queued.load(std::memory_order_relaxed) == 0;
}

void ListingWalk::push(Task t) {
  MutexLock lock(qmu);
  queue.push_back(std::move(t));
  queued.store(queue.size());
  qcv.NotifyOne();
}

void ListingWalk::workerLoop(Worker& w) {
  for (;;) {
    Task t;
    {
      MutexLock lock(qmu);
      idle.fetch_add(1);
      while (!aborted.load() && queue.empty() && active != 0) qcv.Wait(lock);
      idle.fetch_sub(1);
      if (aborted.load()) {
        closeQueued();
        return;
      }
      if (queue.empty()) {
        qcv.NotifyAll();
        return;
      }
      t = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size());
      ++active;
    }
    listDir(w, t.fd, t.chunk, t.node, t.path, t.depth);
    MutexLock lock(qmu);
    if (--active == 0 && queue.empty()) qcv.NotifyAll();
  }
}

// Lists the folder open at fd (owned) whose node is (pChunk, pIdx), then its subfolders.
void ListingWalk::listDir(Worker& w, int fd, uint32_t pChunk, uint32_t pIdx, std::string& path,
                          uint32_t depth) {
  Chunk& c = w.chunk;
  if (beforeRead) beforeRead(path);
  const bool local = pChunk == w.id;
  const uint32_t parent = local ? pIdx : kNone;
  const auto first = static_cast<uint32_t>(c.nodes.size());
  const size_t firstName = c.names.size();
  Error err;
  auto excluded = [&](std::string_view name, bool isDir) {
    return excludes != nullptr && excludes->ExcludesEntry(path, name, isDir);
  };
  FolderRead read = ReadFolder(
      fd, path, depth > 0, passes, excluded, w.buf, err,
      [&](std::string_view name, const struct stat& st, BirthTag birth, bool listed) {
        appendNode(w, name, st, birth, listed ? kListed : 0, parent);
      },
      [&] { return aborted.load(std::memory_order_relaxed); });
  if (read == FolderRead::kFailed) {
    ::close(fd);
    fail(std::move(err));
    return;
  }
  if (read == FolderRead::kVanished) {
    c.nodes.resize(first);
    c.names.resize(firstName);
  } else if (aborted.load(std::memory_order_relaxed)) {
    ::close(fd);
    return;
  }
  const auto count = static_cast<uint32_t>(c.nodes.size()) - first;
  if (local) {
    c.nodes[pIdx].firstChild = first;
    c.nodes[pIdx].childCount = count;
  } else {
    w.links.push_back(Link{pChunk, pIdx, w.id, first, count});
  }
  const bool hold = depth < kMaxHeldDepth;
  if (!hold) {
    ::close(fd);
    fd = -1;
  }
  const size_t plen = path.size();
  for (uint32_t i = first; i < first + count; ++i) {
    if (!S_ISDIR(c.nodes[i].mode)) continue;
    if (aborted.load(std::memory_order_relaxed)) break;
    AppendComponent(path, {c.names.data() + c.nodes[i].nameOff, c.nodes[i].nameLen});
    const char* rel = path.c_str() + path.size() - c.nodes[i].nameLen;
    int cfd = hold ? ::openat(fd, rel, kDirOpenFlags) : OpenPath(path, kDirOpenFlags);
    if (cfd < 0) {
      if (ReplacedSinceRead(errno)) {
        c.nodes[i].flags = kGone;
      } else {
        fail(SysError("open", path, errno));
      }
    } else if (hungry()) {
      push(Task{cfd, w.id, i, depth + 1, path});
    } else {
      listDir(w, cfd, w.id, i, path, depth + 1);
    }
    path.resize(plen);
  }
  if (fd >= 0) ::close(fd);
}

// The first worker's nodes become the listing's and the other chunks are appended to them;
// names go to an arena of their exact size. Each chunk gives its memory back block by block as
// it is copied, so the listing is never held twice: the peak is one listing beside the
// reference, the service's peak memory.
Result<std::unique_ptr<TreeListing>> ListingWalk::flatten(std::vector<uint32_t> rootNodes) {
  auto out = std::make_unique<TreeListing>();
  std::vector<uint32_t> base(workers.size()), nameBase(workers.size());
  size_t total = 0, totalNames = 0;
  for (size_t i = 0; i < workers.size(); ++i) {
    base[i] = static_cast<uint32_t>(total);
    nameBase[i] = static_cast<uint32_t>(totalNames);
    total += workers[i].chunk.nodes.size();
    totalNames += workers[i].chunk.names.size();
  }
  if (total >= kNone || totalNames >= kNone) return Fail("too many entries to watch");
  // Copied 256 KiB at a time, each time giving back what Release can.
  constexpr size_t kBlockBytes = size_t{256} << 10;
  constexpr size_t kNodesPerBlock = kBlockBytes / sizeof(Node);
  out->names.reserve(totalNames);
  for (Worker& w : workers) {
    NameArena& names = w.chunk.names;
    for (size_t at = 0; at < names.size(); at += kBlockBytes) {
      const size_t n = std::min(kBlockBytes, names.size() - at);
      out->names.append(names, at, n);
      BigAllocator<char>::Release(names.data(), names.capacity(), 0, at + n);
    }
    NameArena().swap(names);
  }
  out->nodes = std::move(workers[0].chunk.nodes);
  out->nodes.reserve(total);
  for (size_t i = 1; i < workers.size(); ++i) {
    NodeArray& nodes = workers[i].chunk.nodes;
    for (size_t at = 0; at < nodes.size(); at += kNodesPerBlock) {
      const size_t end = std::min(nodes.size(), at + kNodesPerBlock);
      for (size_t k = at; k < end; ++k) {
        Node node = nodes[k];
        node.nameOff += nameBase[i];
        if (node.parent != kNone) node.parent += base[i];
        if (node.childCount) node.firstChild += base[i];
        out->nodes.push_back(node);
      }
      BigAllocator<Node>::Release(nodes.data(), nodes.capacity(), 0, end);
    }
    NodeArray().swap(nodes);
  }
  for (const auto& w : workers) {
    for (const Link& l : w.links) {
      uint32_t p = base[l.parentChunk] + l.parentIdx;
      uint32_t f = base[l.childChunk] + l.first;
      out->nodes[p].firstChild = f;
      out->nodes[p].childCount = l.count;
      for (uint32_t k = 0; k < l.count; ++k) out->nodes[f + k].parent = p;
    }
  }
  out->rootNodes = std::move(rootNodes);
  return Result<std::unique_ptr<TreeListing>>(std::move(out));
}

}  // namespace vorn
