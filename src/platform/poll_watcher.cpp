#include "platform/poll_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

namespace vorn {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Node flags.
constexpr uint8_t kListed = 1;  // passes the name filters and may produce events
constexpr uint8_t kGone = 2;    // vanished while listing, or an empty placeholder: ignored
constexpr uint8_t kCarry = 4;   // reference only: an undelivered removal kept for the next cycle

// Past this depth a walk no longer keeps the parent folder open while it descends, so deep
// trees cannot run out of file descriptors; those folders are opened by full path instead.
constexpr uint32_t kMaxHeldDepth = 96;

constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Device numbers seen by a watcher, so a node holds a 16-bit index instead of a dev_t.
struct DeviceTable {
  std::mutex mu;
  std::vector<dev_t> devs;

  uint16_t indexOf(dev_t dev) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < devs.size(); ++i)
      if (devs[i] == dev) return static_cast<uint16_t>(i);
    devs.push_back(dev);
    return static_cast<uint16_t>(devs.size() - 1);
  }
  dev_t at(uint16_t i) {
    std::lock_guard lock(mu);
    return devs[i];
  }
};

namespace {

// One listed entry. Children of a folder are contiguous; names live in the listing's arena.
struct Node {
  uint32_t parent = kNone;
  uint32_t firstChild = 0;
  uint32_t childCount = 0;
  uint32_t nameOff = 0;
  uint64_t ino = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  uint16_t nameLen = 0;
  uint16_t mode = 0;  // st_mode fits 16 bits: type, permissions, setuid/setgid/sticky
  uint16_t dev = 0;
  uint8_t flags = 0;
};
static_assert(sizeof(Node) == 48);

// Listings are rebuilt every cycle, and under a hypervisor each fresh 4 KiB page costs a fault
// that is dear next to the copy itself. Large arrays therefore come from 2 MiB-aligned mappings
// marked for huge pages: a few faults per listing instead of thousands.
template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kBigBytes = 4u << 20;
  static constexpr size_t kHuge = 2u << 20;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) {}

  static size_t roundUp(size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kBigBytes) {
      if (void* p = std::malloc(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();
    }
    const size_t len = roundUp(bytes);
    void* p =
        ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (size_t tail = kHuge - (aligned - start)) {
      ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    }
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kBigBytes) {
      std::free(p);
    } else {
      ::munmap(p, roundUp(bytes));
    }
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const {
    return true;
  }
};

using NodeArray = std::vector<Node, BigAllocator<Node>>;
using NameArena = std::basic_string<char, std::char_traits<char>, BigAllocator<char>>;

int64_t toNanos(const struct timespec& ts) {
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

struct timespec fromNanos(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

// Lexical cleaning of an absolute path: no ".", "..", repeated or trailing slashes.
std::string cleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::string_view baseName(std::string_view path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

std::string_view dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

void appendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace

struct PollListing {
  NodeArray nodes;
  NameArena names;
  std::vector<uint32_t> rootNodes;  // one per watched folder, kNone when another one covers it

  std::string_view name(uint32_t i) const {
    return {names.data() + nodes[i].nameOff, nodes[i].nameLen};
  }
  bool listed(uint32_t i) const { return i != kNone && (nodes[i].flags & kListed); }
  bool gone(uint32_t i) const { return nodes[i].flags & kGone; }
  size_t bytes() const {
    return sizeof(*this) + nodes.capacity() * sizeof(Node) + names.capacity() +
           rootNodes.capacity() * sizeof(uint32_t);
  }
};

namespace {

// Calls f(a, b) for every child name of old node o and new node n (either may be kNone),
// with kNone on the side that lacks the name. Children of an unchanged folder come back from the
// kernel in the same order, so the common case is a pairwise walk; otherwise both sides are
// sorted by name and merged.
template <class F>
void forChildPairs(const PollListing& a, uint32_t o, const PollListing& b, uint32_t n, F&& f) {
  const uint32_t ac = o == kNone ? 0 : a.nodes[o].childCount;
  const uint32_t bc = n == kNone ? 0 : b.nodes[n].childCount;
  const uint32_t af = ac ? a.nodes[o].firstChild : 0;
  const uint32_t bf = bc ? b.nodes[n].firstChild : 0;
  if (ac == bc) {
    bool same = true;
    for (uint32_t k = 0; k < ac && same; ++k) {
      same = !a.gone(af + k) && !b.gone(bf + k) && a.name(af + k) == b.name(bf + k);
    }
    if (same) {
      for (uint32_t k = 0; k < ac; ++k) f(af + k, bf + k);
      return;
    }
  }
  std::vector<uint32_t> as, bs;
  as.reserve(ac);
  bs.reserve(bc);
  for (uint32_t k = 0; k < ac; ++k)
    if (!a.gone(af + k)) as.push_back(af + k);
  for (uint32_t k = 0; k < bc; ++k)
    if (!b.gone(bf + k)) bs.push_back(bf + k);
  std::sort(as.begin(), as.end(), [&](uint32_t x, uint32_t y) { return a.name(x) < a.name(y); });
  std::sort(bs.begin(), bs.end(), [&](uint32_t x, uint32_t y) { return b.name(x) < b.name(y); });
  size_t i = 0, j = 0;
  while (i < as.size() || j < bs.size()) {
    if (j == bs.size() || (i < as.size() && a.name(as[i]) < b.name(bs[j]))) {
      f(as[i++], kNone);
    } else if (i == as.size() || b.name(bs[j]) < a.name(as[i])) {
      f(kNone, bs[j++]);
    } else {
      f(as[i++], bs[j++]);
    }
  }
}

// ---- Listing: a parallel walk with directory descriptors ----

struct Chunk {
  NodeArray nodes;
  NameArena names;
};

// Children of a folder that were listed by a task: the folder's node lives in another chunk.
struct Link {
  uint32_t parentChunk, parentIdx, childChunk, first, count;
};

struct Task {
  int fd;
  uint32_t chunk, node, depth;
  std::string path;
};

struct linuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

class Walk {
 public:
  Walk(unsigned nWorkers, const std::vector<PollWatcher::NameFilter>& filters, DeviceTable& devices)
      : filters(filters), devices(devices), workers(nWorkers) {
    for (unsigned i = 0; i < nWorkers; ++i) workers[i].id = i;
  }

  Result<std::unique_ptr<PollListing>> run(const std::vector<std::string>& rootPaths,
                                           const std::vector<bool>& walked, size_t expected) {
    Worker& w0 = workers[0];
    // Untouched capacity costs address space only; growing a chunk costs a copy of it.
    for (auto& w : workers) {
      w.chunk.nodes.reserve(expected + 64);
      w.chunk.names.reserve(expected * 24 + 1024);
    }
    std::vector<uint32_t> rootNodes(rootPaths.size(), kNone);
    for (size_t r = 0; r < rootPaths.size(); ++r) {
      if (!walked[r]) continue;
      const std::string& path = rootPaths[r];
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        closeQueued();
        return Fail(SysError("lstat", path, err));
      }
      std::string_view base = baseName(path);
      rootNodes[r] = appendNode(w0, base, st, passes(base) ? kListed : 0, kNone);
      if (!S_ISDIR(st.st_mode)) continue;
      int fd = ::open(path.c_str(), kDirOpenFlags);
      if (fd < 0) {
        int err = errno;
        closeQueued();
        return Fail(SysError("open", path, err));
      }
      queue.push_back(Task{fd, 0, rootNodes[r], 0, path});
    }
    queued.store(queue.size());
    {
      std::vector<std::jthread> threads;
      for (size_t i = 1; i < workers.size() && !queue.empty(); ++i)
        threads.emplace_back([this, i] { workerLoop(workers[i]); });
      workerLoop(w0);
    }
    if (failed) return Fail(firstError);
    return flatten(std::move(rootNodes));
  }

 private:
  struct Worker {
    unsigned id = 0;
    Chunk chunk;
    std::vector<Link> links;
    std::vector<char> buf;
    dev_t lastDev = 0;
    uint16_t lastDevIdx = 0;
    bool hasDev = false;
  };

  bool passes(std::string_view name) const {
    for (const auto& f : filters)
      if (!f(name)) return false;
    return true;
  }

  uint32_t appendNode(Worker& w, std::string_view name, const struct stat& st, uint8_t flags,
                      uint32_t parent) {
    Chunk& c = w.chunk;
    Node node;
    node.parent = parent;
    node.nameOff = static_cast<uint32_t>(c.names.size());
    node.nameLen = static_cast<uint16_t>(name.size());
    node.ino = st.st_ino;
    node.mtimeNs = toNanos(st.st_mtim);
    node.size = st.st_size;
    node.mode = static_cast<uint16_t>(st.st_mode);
    if (!w.hasDev || w.lastDev != st.st_dev) {
      w.lastDev = st.st_dev;
      w.lastDevIdx = devices.indexOf(st.st_dev);
      w.hasDev = true;
    }
    node.dev = w.lastDevIdx;
    node.flags = flags;
    c.names.append(name);
    c.nodes.push_back(node);
    return static_cast<uint32_t>(c.nodes.size() - 1);
  }

  void fail(Error e) {
    std::lock_guard lock(qmu);
    if (!failed) {
      failed = true;
      firstError = std::move(e);
    }
    aborted.store(true);
    qcv.notify_all();
  }

  void closeQueued() {
    for (auto& t : queue) ::close(t.fd);
    queue.clear();
  }

  // Another worker is waiting for work: hand it a folder instead of descending ourselves.
  bool hungry() const {
    return idle.load(std::memory_order_relaxed) > 0 && queued.load(std::memory_order_relaxed) == 0;
  }

  void push(Task t) {
    std::lock_guard lock(qmu);
    queue.push_back(std::move(t));
    queued.store(queue.size());
    qcv.notify_one();
  }

  void workerLoop(Worker& w) {
    w.buf.resize(64 * 1024);
    for (;;) {
      Task t;
      {
        std::unique_lock lock(qmu);
        idle.fetch_add(1);
        qcv.wait(lock, [&] { return aborted.load() || !queue.empty() || active == 0; });
        idle.fetch_sub(1);
        if (aborted.load()) {
          closeQueued();
          return;
        }
        if (queue.empty()) {
          qcv.notify_all();
          return;
        }
        t = std::move(queue.front());
        queue.pop_front();
        queued.store(queue.size());
        ++active;
      }
      listDir(w, t.fd, t.chunk, t.node, t.path, t.depth);
      std::lock_guard lock(qmu);
      if (--active == 0 && queue.empty()) qcv.notify_all();
    }
  }

  // Lists the folder open at fd (owned) whose node is (pChunk, pIdx), then its subfolders.
  void listDir(Worker& w, int fd, uint32_t pChunk, uint32_t pIdx, std::string& path,
               uint32_t depth) {
    Chunk& c = w.chunk;
    const bool local = pChunk == w.id;
    const uint32_t parent = local ? pIdx : kNone;
    const auto first = static_cast<uint32_t>(c.nodes.size());
    const size_t firstName = c.names.size();
    std::string child;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, w.buf.data(), w.buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        if (err == ENOENT && depth > 0) {
          // Removed since it was opened, which needs it empty: it is listed empty this time
          // and found gone the next. A watched folder itself is the caller's to report.
          c.nodes.resize(first);
          c.names.resize(firstName);
          break;
        }
        ::close(fd);
        fail(SysError("readdirent", path, err));
        return;
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<linuxDirent64*>(w.buf.data() + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        std::string_view nv(name);
        const bool pass = passes(nv);
        // A name that fails is listed only to reach what lies beneath a folder.
        if (!pass && d->d_type != DT_DIR && d->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since the folder was read
          int err = errno;
          child = path;
          appendComponent(child, nv);
          ::close(fd);
          fail(SysError("lstat", child, err));
          return;
        }
        if (!pass && !S_ISDIR(st.st_mode)) continue;
        appendNode(w, nv, st, pass ? kListed : 0, parent);
      }
      if (aborted.load(std::memory_order_relaxed)) {
        ::close(fd);
        return;
      }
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
      appendComponent(path, {c.names.data() + c.nodes[i].nameOff, c.nodes[i].nameLen});
      const char* rel = path.c_str() + path.size() - c.nodes[i].nameLen;
      int cfd = hold ? ::openat(fd, rel, kDirOpenFlags) : ::open(path.c_str(), kDirOpenFlags);
      if (cfd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
          // Replaced or removed since it was queried: skipped for this cycle.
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

  Result<std::unique_ptr<PollListing>> flatten(std::vector<uint32_t> rootNodes) {
    auto out = std::make_unique<PollListing>();
    std::vector<uint32_t> base(workers.size()), nameBase(workers.size());
    size_t total = 0, totalNames = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
      base[i] = static_cast<uint32_t>(total);
      nameBase[i] = static_cast<uint32_t>(totalNames);
      total += workers[i].chunk.nodes.size();
      totalNames += workers[i].chunk.names.size();
    }
    if (total >= kNone || totalNames >= kNone) return Fail("too many entries to watch");
    out->nodes.reserve(total);
    out->names.reserve(totalNames);
    for (size_t i = 0; i < workers.size(); ++i) {
      Chunk& c = workers[i].chunk;
      for (Node node : c.nodes) {
        node.nameOff += nameBase[i];
        if (node.parent != kNone) node.parent += base[i];
        if (node.childCount) node.firstChild += base[i];
        out->nodes.push_back(node);
      }
      out->names.append(c.names);
      NodeArray().swap(c.nodes);
      NameArena().swap(c.names);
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
    return Result<std::unique_ptr<PollListing>>(std::move(out));
  }

  const std::vector<PollWatcher::NameFilter>& filters;
  DeviceTable& devices;
  std::vector<Worker> workers;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Task> queue;
  int active = 0;
  std::atomic<int> idle{0};
  std::atomic<size_t> queued{0};
  std::atomic<bool> aborted{false};
  bool failed = false;
  Error firstError;
};

// ---- Comparison ----

struct Change {
  EventOp op;
  uint32_t o, n;  // old and new node, kNone where the kind has none
};

class Differ {
 public:
  Differ(const PollListing& a, const PollListing& b) : a(a), b(b) {}

  void run() {
    for (size_t r = 0; r < a.rootNodes.size(); ++r) pair(a.rootNodes[r], b.rootNodes[r]);
  }

  std::vector<std::pair<uint32_t, uint32_t>> changed;
  std::vector<uint32_t> removed, created;

 private:
  void pair(uint32_t o, uint32_t n) {
    const bool ol = a.listed(o), nl = b.listed(n);
    if (ol && nl) {
      const Node &x = a.nodes[o], &y = b.nodes[n];
      if (x.mtimeNs != y.mtimeNs || x.mode != y.mode) changed.emplace_back(o, n);
    } else if (ol) {
      removed.push_back(o);
    } else if (nl) {
      created.push_back(n);
    }
    forChildPairs(a, o, b, n, [this](uint32_t x, uint32_t y) { pair(x, y); });
  }

  const PollListing& a;
  const PollListing& b;
};

struct InodeKey {
  uint64_t ino;
  uint16_t dev;
  bool operator==(const InodeKey&) const = default;
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const {
    return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ULL ^ k.dev);
  }
};

// Rebuilds the reference after a capped cycle: the new listing, plus the old entries of
// undelivered removals and moves (flagged kCarry), under placeholder folders where needed.
class Rebuild {
 public:
  Rebuild(const PollListing& a, const PollListing& b) : a(a), b(b) {}

  std::unique_ptr<PollListing> run() {
    out = std::make_unique<PollListing>();
    out->nodes.reserve(b.nodes.size() + 16);
    out->names.reserve(b.names.size() + 256);
    out->rootNodes.assign(b.rootNodes.size(), kNone);
    for (size_t r = 0; r < b.rootNodes.size(); ++r) {
      uint32_t o = a.rootNodes[r], n = b.rootNodes[r];
      if (o == kNone && n == kNone) continue;
      uint32_t idx = make(o, n, kNone);
      out->rootNodes[r] = idx;
      children(idx, o, n);
    }
    out->nodes.shrink_to_fit();
    out->names.shrink_to_fit();
    return std::move(out);
  }

 private:
  uint32_t make(uint32_t o, uint32_t n, uint32_t parent) {
    Node node;
    std::string_view name;
    if (o != kNone && (a.nodes[o].flags & kCarry)) {
      node = a.nodes[o];
      node.flags = kListed;
      name = a.name(o);
    } else if (n != kNone) {
      node = b.nodes[n];
      name = b.name(n);
    } else {
      node = a.nodes[o];
      node.flags = 0;  // placeholder that holds carried entries
      name = a.name(o);
    }
    node.parent = parent;
    node.firstChild = 0;
    node.childCount = 0;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    out->names.append(name);
    out->nodes.push_back(node);
    return static_cast<uint32_t>(out->nodes.size() - 1);
  }

  // Returns whether anything live lies beneath idx.
  bool children(uint32_t idx, uint32_t o, uint32_t n) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    forChildPairs(a, o, b, n, [&](uint32_t x, uint32_t y) { pairs.emplace_back(x, y); });
    const auto first = static_cast<uint32_t>(out->nodes.size());
    for (auto [x, y] : pairs) make(x, y, idx);
    out->nodes[idx].firstChild = first;
    out->nodes[idx].childCount = static_cast<uint32_t>(pairs.size());
    bool live = false;
    for (uint32_t k = 0; k < pairs.size(); ++k) {
      bool sub = children(first + k, pairs[k].first, pairs[k].second);
      Node& node = out->nodes[first + k];
      if (pairs[k].second == kNone && !(node.flags & kListed) && !sub) node.flags = kGone;
      live = live || sub || !(node.flags & kGone);
    }
    return live;
  }

  const PollListing& a;
  const PollListing& b;
  std::unique_ptr<PollListing> out;
};

}  // namespace

// ---- PollWatcher ----

PollWatcher::PollWatcher(unsigned workers)
    : workers(workers ? workers : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      reference(std::make_unique<PollListing>()),
      devices(std::make_shared<DeviceTable>()) {}

PollWatcher::~PollWatcher() = default;

void PollWatcher::SetMaxEvents(int n) {
  std::lock_guard lock(mu);
  maxEvents = n;
}

void PollWatcher::SetOpFilter(const std::vector<EventOp>& ops) {
  std::lock_guard lock(mu);
  opMask = 0;
  for (EventOp op : ops) opMask |= uint64_t{1} << static_cast<int>(op);
}

void PollWatcher::AddNameFilter(NameFilter filter) {
  std::lock_guard lock(mu);
  nameFilters.push_back(std::move(filter));
}

std::vector<std::string> PollWatcher::WatchedFolders() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& r : roots) out.push_back(r.path);
  return out;
}

size_t PollWatcher::ReferenceEntries() const {
  std::lock_guard lock(mu);
  return reference->nodes.size();
}

size_t PollWatcher::ReferenceBytes() const {
  std::lock_guard lock(mu);
  return reference->bytes();
}

// A watched folder lies inside another one's listing when the path between them runs through
// real folders only: a symbolic link on the way is listed as a link and not followed.
void PollWatcher::updateRoots() {
  auto covers = [](const std::string& outer, const std::string& inner) {
    const bool beneath = outer == "/" || (inner.size() > outer.size() && inner.starts_with(outer) &&
                                          inner[outer.size()] == '/');
    if (!beneath) return false;
    std::string step = outer;
    size_t pos = outer == "/" ? 1 : outer.size() + 1;
    for (;;) {
      struct stat st;
      if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      size_t next = inner.find('/', pos);
      if (next == std::string::npos) return true;
      step = inner.substr(0, next);
      pos = next + 1;
    }
  };
  for (auto& r : roots) {
    r.walked = true;
    for (const auto& other : roots) {
      if (&other != &r && covers(other.path, r.path)) r.walked = false;
    }
  }
}

Result<std::unique_ptr<PollListing>> PollWatcher::listAll() {
  std::vector<std::string> paths;
  std::vector<bool> walked;
  std::vector<NameFilter> filters;
  size_t expected;
  {
    std::lock_guard lock(mu);
    for (const auto& r : roots) {
      paths.push_back(r.path);
      walked.push_back(r.walked);
    }
    filters = nameFilters;
    expected = reference->nodes.size();
  }
  Walk walk(workers, filters, *devices);
  return walk.run(paths, walked, expected);
}

Status PollWatcher::AddRecursive(std::string_view folder) {
  // Checked before taking the cycle lock too: a running cycle may be waiting on a hand-over.
  {
    std::lock_guard lock(handMu);
    if (started) return Fail("cannot add {}: polling has already started", folder);
  }
  std::lock_guard cycle(cycleMu);
  {
    std::lock_guard lock(handMu);
    if (started) return Fail("cannot add {}: polling has already started", folder);
  }
  std::string abs;
  if (!folder.empty() && folder[0] == '/') {
    abs = cleanAbsolute(folder);
  } else {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(SysError("getwd", "", errno));
    std::string joined(cwd);
    appendComponent(joined, folder);
    abs = cleanAbsolute(joined);
  }
  bool added = false;
  {
    std::lock_guard lock(mu);
    auto it =
        std::find_if(roots.begin(), roots.end(), [&](const Root& r) { return r.path == abs; });
    if (it == roots.end()) {
      roots.push_back(Root{abs, true});
      updateRoots();
      added = true;
    }
  }
  auto listing = listAll();
  std::lock_guard lock(mu);
  if (!listing) {
    if (added) {
      roots.pop_back();
      updateRoots();
    }
    return Fail(listing.error());
  }
  reference = std::move(*listing);
  return Ok();
}

void PollWatcher::SetHeartbeat(Heartbeat fn) {
  std::lock_guard lock(mu);
  heartbeat = std::move(fn);
}

// ---- Saved reference ----

void PollWatcher::VisitReference(const std::function<void(const ListedEntry&)>& fn) const {
  std::lock_guard lock(mu);
  const PollListing& l = *reference;
  std::string path;
  auto visit = [&](auto& self, uint32_t i) -> void {
    const Node& x = l.nodes[i];
    if (x.flags & kGone) return;
    if (x.flags & kListed) {
      fn(ListedEntry{path, x.size, x.mode, x.mtimeNs, static_cast<uint64_t>(devices->at(x.dev)),
                     x.ino});
    }
    const size_t len = path.size();
    for (uint32_t k = 0; k < x.childCount; ++k) {
      appendComponent(path, l.name(x.firstChild + k));
      self(self, x.firstChild + k);
      path.resize(len);
    }
  };
  for (size_t r = 0; r < l.rootNodes.size() && r < roots.size(); ++r) {
    if (l.rootNodes[r] == kNone) continue;
    path = roots[r].path;
    visit(visit, l.rootNodes[r]);
  }
}

Status PollWatcher::SeedReference(const std::vector<ListedEntry>& entries) {
  {
    std::lock_guard lock(handMu);
    if (started) return Fail("cannot seed the reference: polling has already started");
  }
  std::lock_guard cycle(cycleMu);
  std::lock_guard lock(mu);
  // A tree by path first; every folder's path is a prefix of an entry's path, so views into
  // the entries serve as keys for the folders the list lacks too.
  struct Tmp {
    std::string_view path;
    const ListedEntry* entry = nullptr;
    std::vector<uint32_t> kids;
  };
  std::vector<Tmp> tmp;
  std::unordered_map<std::string_view, uint32_t> byPath;
  std::vector<uint32_t> top(roots.size(), kNone);
  auto rootIndex = [&](std::string_view p) -> size_t {
    for (size_t r = 0; r < roots.size(); ++r)
      if (roots[r].walked && roots[r].path == p) return r;
    return roots.size();
  };
  auto nodeFor = [&](auto& self, std::string_view p) -> uint32_t {
    if (auto it = byPath.find(p); it != byPath.end()) return it->second;
    const size_t r = rootIndex(p);
    uint32_t parent = kNone;
    if (r == roots.size()) {
      if (p == "/") return kNone;  // outside every watched folder
      parent = self(self, dirName(p));
      if (parent == kNone) return kNone;
    }
    tmp.push_back(Tmp{p, nullptr, {}});
    const auto idx = static_cast<uint32_t>(tmp.size() - 1);
    byPath.emplace(p, idx);
    if (r < roots.size()) {
      top[r] = idx;
    } else {
      tmp[parent].kids.push_back(idx);
    }
    return idx;
  };
  tmp.reserve(entries.size() + roots.size());
  byPath.reserve(entries.size() + roots.size());
  for (const auto& e : entries) {
    uint32_t idx = nodeFor(nodeFor, e.path);
    if (idx != kNone && tmp[idx].entry == nullptr) tmp[idx].entry = &e;
  }

  auto out = std::make_unique<PollListing>();
  out->nodes.reserve(tmp.size() + roots.size());
  out->rootNodes.assign(roots.size(), kNone);
  auto append = [&](std::string_view p, const ListedEntry* e, uint32_t parent) {
    Node node;
    node.parent = parent;
    node.nameOff = static_cast<uint32_t>(out->names.size());
    std::string_view base = baseName(p);
    node.nameLen = static_cast<uint16_t>(base.size());
    out->names.append(base);
    if (e != nullptr) {
      node.ino = e->ino;
      node.mtimeNs = e->mtimeNs;
      node.size = e->size;
      node.mode = static_cast<uint16_t>(e->mode);
      node.dev = devices->indexOf(static_cast<dev_t>(e->dev));
      node.flags = kListed;
    } else {
      node.mode = S_IFDIR;  // a folder the name filters leave out, or no entry for a root
    }
    out->nodes.push_back(node);
    return static_cast<uint32_t>(out->nodes.size() - 1);
  };
  std::deque<std::pair<uint32_t, uint32_t>> queue;  // tmp index, node index
  for (size_t r = 0; r < roots.size(); ++r) {
    if (!roots[r].walked) continue;
    const ListedEntry* e = top[r] == kNone ? nullptr : tmp[top[r]].entry;
    out->rootNodes[r] = append(roots[r].path, e, kNone);
    if (top[r] != kNone) queue.emplace_back(top[r], out->rootNodes[r]);
  }
  while (!queue.empty()) {
    auto [t, n] = queue.front();
    queue.pop_front();
    const auto first = static_cast<uint32_t>(out->nodes.size());
    for (uint32_t k : tmp[t].kids) {
      uint32_t child = append(tmp[k].path, tmp[k].entry, n);
      queue.emplace_back(k, child);
    }
    out->nodes[n].firstChild = first;
    out->nodes[n].childCount = static_cast<uint32_t>(tmp[t].kids.size());
  }
  reference = std::move(out);
  return Ok();
}

Status PollWatcher::Cycle(const EventSink& sink) {
  std::lock_guard cycle(cycleMu);
  int cap;
  uint64_t mask;
  std::vector<std::string> rootPaths;
  {
    std::lock_guard lock(mu);
    cap = maxEvents;
    mask = opMask;
    for (const auto& r : roots) rootPaths.push_back(r.path);
  }
  auto rootMissing = [&] {
    struct stat st;
    for (const auto& p : rootPaths)
      if (::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    return false;
  };
  const Error deleted("error: watched file or folder deleted");
  if (rootMissing()) return Fail(deleted);
  auto listed = listAll();
  if (!listed) return Fail(rootMissing() ? deleted : listed.error());
  PollListing& now = **listed;
  PollListing& ref = *reference;

  Differ diff(ref, now);
  diff.run();

  std::vector<Change> changes;
  for (auto [o, n] : diff.changed) {
    if (ref.nodes[o].mtimeNs != now.nodes[n].mtimeNs) changes.push_back({EventOp::Write, o, n});
    if (ref.nodes[o].mode != now.nodes[n].mode) changes.push_back({EventOp::Chmod, o, n});
  }
  // Pair removals with creations of the same file (device and inode) into renames and moves.
  // A freed inode number is soon handed out again, so a deletion and an unrelated creation in
  // one cycle can share it. Renaming keeps a file's type, size and modification time, so a pair
  // that differs in any of them is reported as the removal and the creation it really is; were
  // it a rename, the new path would get the deleted file's content. Folders may change their
  // modification time when moved, so only their type is compared.
  auto sameFile = [](const Node& x, const Node& y) {
    if ((x.mode & S_IFMT) != (y.mode & S_IFMT)) return false;
    return S_ISDIR(x.mode) || (x.mtimeNs == y.mtimeNs && x.size == y.size);
  };
  std::vector<bool> removedUsed(diff.removed.size()), createdUsed(diff.created.size());
  if (!diff.removed.empty() && !diff.created.empty()) {
    std::unordered_map<InodeKey, uint32_t, InodeKeyHash> head;
    std::vector<uint32_t> next(diff.removed.size(), kNone);
    head.reserve(diff.removed.size());
    for (size_t i = diff.removed.size(); i-- > 0;) {
      const Node& x = ref.nodes[diff.removed[i]];
      auto [it, fresh] = head.try_emplace(InodeKey{x.ino, x.dev}, static_cast<uint32_t>(i));
      if (!fresh) {
        next[i] = it->second;
        it->second = static_cast<uint32_t>(i);
      }
    }
    for (size_t j = 0; j < diff.created.size(); ++j) {
      const Node& y = now.nodes[diff.created[j]];
      auto it = head.find(InodeKey{y.ino, y.dev});
      if (it == head.end()) continue;
      uint32_t i = it->second;
      while (i != kNone && (removedUsed[i] || !sameFile(ref.nodes[diff.removed[i]], y))) {
        i = next[i];
      }
      if (i == kNone) continue;
      removedUsed[i] = createdUsed[j] = true;
      changes.push_back({EventOp::Rename, diff.removed[i], diff.created[j]});
    }
  }
  for (size_t j = 0; j < diff.created.size(); ++j)
    if (!createdUsed[j]) changes.push_back({EventOp::Create, kNone, diff.created[j]});
  for (size_t i = 0; i < diff.removed.size(); ++i)
    if (!removedUsed[i]) changes.push_back({EventOp::Remove, diff.removed[i], kNone});

  std::vector<std::string> rootPathOf(rootPaths);
  auto pathOf = [&](const PollListing& l, uint32_t i) {
    std::vector<uint32_t> chain;
    while (l.nodes[i].parent != kNone) {
      chain.push_back(i);
      i = l.nodes[i].parent;
    }
    size_t r = std::find(l.rootNodes.begin(), l.rootNodes.end(), i) - l.rootNodes.begin();
    std::string p = rootPathOf[r];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) appendComponent(p, l.name(*it));
    return p;
  };
  auto infoOf = [&](const PollListing& l, uint32_t i) {
    const Node& x = l.nodes[i];
    FileInfo info;
    info.name = l.name(i);
    info.size = x.size;
    info.mode = x.mode;
    info.modTime = fromNanos(x.mtimeNs);
    info.isDir = S_ISDIR(x.mode);
    info.dev = devices->at(x.dev);
    info.ino = x.ino;
    return info;
  };

  // The cap counts only kinds that pass the filter; what it holds back stays pending.
  auto passes = [&](EventOp op) { return (mask >> static_cast<int>(op)) & 1; };
  // Telling a rename from a move builds two paths; skip it for pairs that are only held back,
  // unless the filter treats the two kinds differently.
  const bool kindDecides = passes(EventOp::Rename) != passes(EventOp::Move);
  auto full = [&](size_t delivered) { return cap > 0 && delivered >= static_cast<size_t>(cap); };
  std::vector<size_t> deliver, held;
  for (size_t k = 0; k < changes.size(); ++k) {
    Change& c = changes[k];
    if (c.op == EventOp::Rename && (kindDecides || !full(deliver.size()))) {
      std::string from = pathOf(ref, c.o), to = pathOf(now, c.n);
      if (dirName(from) != dirName(to)) c.op = EventOp::Move;
    }
    if (!passes(c.op)) continue;
    if (full(deliver.size())) {
      held.push_back(k);
    } else {
      deliver.push_back(k);
    }
  }
  for (size_t d = 0; d < deliver.size(); ++d) {
    const Change& c = changes[deliver[d]];
    FileEvent e;
    e.Op = c.op;
    switch (c.op) {
      case EventOp::Write:
      case EventOp::Chmod:
        e.Path = pathOf(now, c.n);
        e.OldPath = e.Path;
        e.Info = infoOf(now, c.n);
        break;
      case EventOp::Rename:
      case EventOp::Move:
        e.Path = pathOf(now, c.n);
        e.OldPath = pathOf(ref, c.o);
        e.Info = infoOf(ref, c.o);
        break;
      case EventOp::Create:
        e.Path = pathOf(now, c.n);
        e.Info = infoOf(now, c.n);
        break;
      case EventOp::Remove:
        e.Path = pathOf(ref, c.o);
        e.OldPath = e.Path;
        e.Info = infoOf(ref, c.o);
        break;
    }
    if (!sink(e)) {
      held.insert(held.end(), deliver.begin() + static_cast<ptrdiff_t>(d), deliver.end());
      break;
    }
  }

  // Keep the previous state of every held change so the next cycle finds it again.
  bool rebuild = false;
  for (size_t k : held) {
    const Change& c = changes[k];
    switch (c.op) {
      case EventOp::Write:
        now.nodes[c.n].mtimeNs = ref.nodes[c.o].mtimeNs;
        now.nodes[c.n].size = ref.nodes[c.o].size;
        break;
      case EventOp::Chmod:
        now.nodes[c.n].mode = ref.nodes[c.o].mode;
        break;
      case EventOp::Create:
        now.nodes[c.n].flags &= static_cast<uint8_t>(~kListed);
        break;
      case EventOp::Rename:
      case EventOp::Move:
        now.nodes[c.n].flags &= static_cast<uint8_t>(~kListed);
        ref.nodes[c.o].flags |= kCarry;
        rebuild = true;
        break;
      case EventOp::Remove:
        ref.nodes[c.o].flags |= kCarry;
        rebuild = true;
        break;
    }
  }
  std::unique_ptr<PollListing> next = rebuild ? Rebuild(ref, now).run() : std::move(*listed);
  std::lock_guard lock(mu);
  reference = std::move(next);
  return Ok();
}

// Waits on handCv until pred holds, calling the heartbeat about once a second meanwhile, so a
// slow event loop does not look like a hung watcher.
template <class Pred>
void PollWatcher::waitBeating(std::unique_lock<std::mutex>& lock, Pred pred) {
  while (!handCv.wait_for(lock, std::chrono::seconds(1), pred)) {
    if (!heartbeat) continue;
    lock.unlock();
    heartbeat(false);
    lock.lock();
  }
}

bool PollWatcher::handOver(WatchItem item) {
  std::unique_lock lock(handMu);
  waitBeating(lock, [&] { return !slot || closed; });
  if (closed) return false;
  slot = std::move(item);
  handCv.notify_all();
  waitBeating(lock, [&] { return !slot || closed; });
  if (slot) {
    slot.reset();
    return false;
  }
  return true;
}

WatchItem PollWatcher::Next() {
  std::unique_lock lock(handMu);
  handCv.wait(lock, [&] { return slot.has_value() || closed; });
  return takeSlot();
}

std::optional<WatchItem> PollWatcher::NextUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(handMu);
  if (!handCv.wait_until(lock, deadline, [&] { return slot.has_value() || closed; })) {
    return std::nullopt;
  }
  return takeSlot();
}

uint64_t PollWatcher::HandedOver() const {
  std::lock_guard lock(handMu);
  return handedOver;
}

// With handMu held and the slot filled or the watcher closed.
WatchItem PollWatcher::takeSlot() {
  if (slot) {
    if (std::holds_alternative<FileEvent>(*slot)) ++handedOver;
    WatchItem item = std::move(*slot);
    slot.reset();
    handCv.notify_all();
    return item;
  }
  return WatcherClosed{};
}

void PollWatcher::Close() {
  std::lock_guard lock(handMu);
  closed = true;
  handCv.notify_all();
}

Status PollWatcher::Start(std::chrono::nanoseconds interval) {
  {
    std::lock_guard lock(handMu);
    if (closed) return Fail("polling cannot start: the watcher is closed");
    if (started) return Fail("polling cannot start: it is already running");
    started = true;
  }
  for (;;) {
    {
      std::lock_guard lock(handMu);
      if (closed) break;
    }
    Status st = Cycle([this](const FileEvent& e) { return handOver(e); });
    if (!st) handOver(st.error());
    if (heartbeat) heartbeat(true);
    std::unique_lock lock(handMu);
    if (handCv.wait_for(lock, interval, [&] { return closed; })) break;
  }
  return Ok();
}

}  // namespace vorn
