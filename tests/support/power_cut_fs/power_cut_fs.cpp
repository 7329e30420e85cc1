// A test file system for power cuts: FUSE mounts that pass everything through to backing folders
// and keep, beside them, what a disk would still hold if the power failed now. A cut throws away
// everything not yet durable and serves the durable state from then on, as a machine does after
// a reboot.
//
//   power_cut_fs --control SOCKET NAME=BACKING:MOUNTPOINT ...
//
// Which rules it models (the strict reading of POSIX, which is all a program can count on on any
// file system):
//  - A file's data, size and attributes are durable only as of the last fsync(2) or fdatasync(2)
//    of that file. Writes, truncations, chmod, chown and utimens before it are held.
//  - An entry of a folder (made by create, mkdir, mknod, symlink or link; removed by unlink or
//    rmdir; moved by rename) is durable only once that folder is flushed with fsync(2). A file's
//    data flushed before its entry is, is not reachable until then; an entry made durable before
//    its file's data is, shows the data as last flushed (empty for a file never flushed). So a
//    file written and renamed over another without an fsync of its own leaves an empty file
//    behind, even where the rename reached the disk.
//  - A folder's durable entries are always those it had at some moment (a prefix of its history),
//    and a rename is atomic: flushing either folder of a rename makes the rename durable in both,
//    with every earlier change of both folders. (ext4's data=ordered is kinder: it writes a
//    file's data before the rename that replaces another file, and commits a rename with every
//    other change of its transaction. A program that relies on that is caught here.)
//  - syncfs(2) and sync(2) make everything durable. The kernel does not pass either to a FUSE
//    file system (it sends FUSE_SYNCFS to virtiofs only), so a process under test preloads
//    sync_hook.so, which after a successful syncfs(2) or sync(2) sends "sync" here.
//
// Control: one line per request on the unix stream socket, one line per answer.
//   ping                      ok, once every volume is mounted
//   counts                    ok kind=N ... (operations seen so far, by kind; "op" is any)
//   arm KIND N [VOLUME [PATH]]  the N-th next operation of KIND (on VOLUME, "-" for any; on the
//                             file or folder PATH, or below a PATH that ends in "*") cuts the
//                             power before it takes effect; kinds:
//                             op write setattr create mkdir link unlink rmdir rename fsync
//                             fsyncdir syncfs
//   disarm                    no cut armed
//   cut                       cuts the power now
//   wait MS                   "cut KIND VOLUME PATH" once a cut happened, "running" after MS
//   release                   after a cut: the operations held since fail with EIO from now on
//                             (the test kills the process under test first, which cannot end
//                             while its operation is held; each volume serves one request at a
//                             time, so until then the volume the cut came on answers nothing,
//                             reads included)
//   restore                   after release: the backing folders become their durable state and
//                             the volumes serve it, all durable
//   sync [DEV]                makes everything durable (on the volume of device number DEV)
//   fail VOLUME ERRNO [PATH]  changes on VOLUME (on its file PATH only) fail with ERRNO: with
//                             ENOSPC writes and creations, as on a full disk; with any other
//                             (EROFS, EIO) every change but a flush (0: no more)
//   recent                    the last operations that changed something, most recent last
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

enum Kind {
  kOp,  // any of the below
  kWrite,
  kSetattr,
  kCreate,
  kMkdir,
  kLink,
  kUnlink,
  kRmdir,
  kRename,
  kFsync,
  kFsyncdir,
  kSyncfs,
  kKinds
};
const char* const kKindNames[kKinds] = {"op",     "write", "setattr",  "create",
                                        "mkdir",  "link",  "unlink",   "rmdir",
                                        "rename", "fsync", "fsyncdir", "syncfs"};

using Id = uint64_t;

// What the disk holds of one file, folder or link.
struct Node {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{};
  std::string data;                   // a file's contents, a link's target
  std::map<std::string, Id> entries;  // a folder's
};

// A change of a folder's entries not yet durable.
struct EntryChange {
  enum Type { kAdd, kRemove, kMove } type;
  uint64_t seq;
  Id dir;
  std::string name;
  Id dir2 = 0;  // kMove: where to
  std::string name2;
  Id child = 0;  // kAdd, kMove: the entry's node
};

struct Volume {
  std::string name, backing, mountpoint;
  dev_t dev = 0;
  struct fuse* fuse = nullptr;
  std::thread loop;
  int failErrno = 0;
  std::string failPath;  // empty: every path
  // The live backing inodes' identities; a number the backing file system reuses gets a new one.
  std::unordered_map<ino_t, Id> idOf;
  Id root = 0;
  std::map<Id, Node> durable;  // what a cut leaves, reachable from root or not
  std::map<Id, Node> born;     // nodes made since, as they were made (empty)
  std::deque<EntryChange> changes;

  std::string real(const char* path) const { return backing + (path ? path : ""); }
};

enum class Power { kOn, kCutting, kOff };

// One machine: a cut takes every volume down at once.
struct Machine {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Volume>> volumes;
  Power power = Power::kOn;
  std::string cutAt;  // "KIND VOLUME PATH"
  uint64_t counts[kKinds] = {};
  int armedKind = -1;
  uint64_t armedLeft = 0;
  std::string armedVolume, armedPath;
  uint64_t seq = 0;
  Id nextId = 1;
  std::deque<std::string> recent;
  bool mounted = false;
};

Machine machine;

Volume& volume() { return *static_cast<Volume*>(fuse_get_context()->private_data); }

std::string parentOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}
std::string baseOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

Node liveNode(const struct stat& st) {
  Node n;
  n.mode = st.st_mode;
  n.uid = st.st_uid;
  n.gid = st.st_gid;
  n.atime = st.st_atim;
  n.mtime = st.st_mtim;
  return n;
}

bool readAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The identity of the live entry at path (relative to the volume), made up when unknown.
Id idAt(Volume& v, const std::string& path) {
  struct stat st {};
  if (::lstat(v.real(path.c_str()).c_str(), &st) != 0) return 0;
  auto it = v.idOf.find(st.st_ino);
  if (it != v.idOf.end()) return it->second;
  const Id id = machine.nextId++;
  v.idOf[st.st_ino] = id;
  v.born[id] = liveNode(st);
  return id;
}

// A new node at path: its backing inode may reuse the number of one removed before.
Id bornAt(Volume& v, const std::string& path) {
  struct stat st {};
  if (::lstat(v.real(path.c_str()).c_str(), &st) != 0) return 0;
  const Id id = machine.nextId++;
  v.idOf[st.st_ino] = id;
  Node n = liveNode(st);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t len = ::readlink(v.real(path.c_str()).c_str(), target.data(), target.size());
    if (len >= 0) n.data.assign(target.data(), static_cast<size_t>(len));
  }
  v.born[id] = std::move(n);
  return id;
}

Node& durableNode(Volume& v, Id id) {
  auto it = v.durable.find(id);
  if (it != v.durable.end()) return it->second;
  auto b = v.born.find(id);
  Node n;
  if (b != v.born.end()) {
    n = b->second;  // as made: a file's data is not durable with its entry
  } else {
    n.mode = S_IFREG | 0600;
  }
  return v.durable.emplace(id, std::move(n)).first->second;
}

void apply(Volume& v, const EntryChange& c) {
  switch (c.type) {
    case EntryChange::kAdd:
      durableNode(v, c.child);
      durableNode(v, c.dir).entries[c.name] = c.child;
      break;
    case EntryChange::kRemove:
      durableNode(v, c.dir).entries.erase(c.name);
      break;
    case EntryChange::kMove:
      durableNode(v, c.child);
      durableNode(v, c.dir).entries.erase(c.name);
      durableNode(v, c.dir2).entries[c.name2] = c.child;
      break;
  }
}

// Makes the entries of folder dir durable: every change of it so far, with every earlier change
// of each other folder that a rename ties to it, so each folder's durable entries stay a state
// it had at some moment.
void flushFolder(Volume& v, Id dir) {
  std::map<Id, uint64_t> upTo{{dir, machine.seq}};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& c : v.changes) {
      if (c.type != EntryChange::kMove) continue;
      const uint64_t a = upTo.contains(c.dir) ? upTo[c.dir] : 0;
      const uint64_t b = upTo.contains(c.dir2) ? upTo[c.dir2] : 0;
      if (c.seq > std::max(a, b)) continue;
      for (Id d : {c.dir, c.dir2}) {
        if (upTo[d] < c.seq) {
          upTo[d] = c.seq;
          grew = true;
        }
      }
    }
  }
  std::deque<EntryChange> rest;
  for (auto& c : v.changes) {
    auto covered = [&](Id d) {
      auto it = upTo.find(d);
      return it != upTo.end() && c.seq <= it->second;
    };
    if (covered(c.dir) || (c.type == EntryChange::kMove && covered(c.dir2))) {
      apply(v, c);
    } else {
      rest.push_back(std::move(c));
    }
  }
  v.changes.swap(rest);
}

void note(EntryChange c) {
  c.seq = ++machine.seq;
  volume().changes.push_back(std::move(c));
}

// Takes the live tree as durable: every node as it is now, every folder's entries.
void takeLive(Volume& v) {
  std::unordered_map<ino_t, Id> ids;
  std::map<Id, Node> nodes;
  std::set<ino_t> seen;
  auto idFor = [&](const struct stat& st) {
    auto it = v.idOf.find(st.st_ino);
    const Id id = it != v.idOf.end() ? it->second : machine.nextId++;
    ids[st.st_ino] = id;
    return id;
  };
  struct Walk {
    std::string rel;
    Id id;
  };
  struct stat rootSt {};
  ::lstat(v.backing.c_str(), &rootSt);
  v.root = idFor(rootSt);
  nodes[v.root] = liveNode(rootSt);
  std::vector<Walk> todo{{"", v.root}};
  while (!todo.empty()) {
    Walk w = todo.back();
    todo.pop_back();
    DIR* d = ::opendir((v.backing + w.rel).c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = w.rel + "/" + name;
      const std::string real = v.backing + rel;
      struct stat st {};
      if (::lstat(real.c_str(), &st) != 0) continue;
      const Id id = idFor(st);
      nodes[w.id].entries[name] = id;
      if (!seen.insert(st.st_ino).second) continue;  // another link of a file read already
      Node n = liveNode(st);
      if (S_ISDIR(st.st_mode)) {
        todo.push_back({rel, id});
      } else if (S_ISREG(st.st_mode)) {
        const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          readAll(fd, n.data);
          ::close(fd);
        }
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t len = ::readlink(real.c_str(), target.data(), target.size());
        if (len >= 0) n.data.assign(target.data(), static_cast<size_t>(len));
      }
      auto entries = std::move(nodes[id].entries);
      nodes[id] = std::move(n);
      nodes[id].entries = std::move(entries);
    }
    ::closedir(d);
  }
  // Files open but no longer linked keep their identity until closed.
  for (const auto& [ino, id] : v.idOf)
    if (!ids.contains(ino)) ids[ino] = id;
  v.idOf = std::move(ids);
  v.durable = std::move(nodes);
  v.born.clear();
  v.changes.clear();
}

void removeBelow(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string p = dir + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ::chmod(p.c_str(), 0700);
      removeBelow(p);
      ::rmdir(p.c_str());
    } else {
      ::unlink(p.c_str());
    }
  }
}

void setAttributes(const std::string& path, const Node& n) {
  ::lchown(path.c_str(), n.uid, n.gid);
  if (!S_ISLNK(n.mode)) ::chmod(path.c_str(), n.mode & 07777);
  const timespec times[2] = {n.atime, n.mtime};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes the durable tree of the volume into its backing folder, in place of what is there.
void restore(Volume& v) {
  removeBelow(v.backing);
  std::map<Id, std::string> written;  // files by identity, for hard links
  std::set<Id> onPath;                // folders being written, so that no cycle is followed
  struct Writer {
    Volume& v;
    std::map<Id, std::string>& written;
    std::set<Id>& onPath;
    void folder(Id id, const std::string& at) {
      onPath.insert(id);
      for (const auto& [name, child] : v.durable[id].entries) {
        auto it = v.durable.find(child);
        if (it == v.durable.end()) continue;
        const Node& n = it->second;
        const std::string p = at + "/" + name;
        if (S_ISDIR(n.mode)) {
          if (onPath.contains(child) || ::mkdir(p.c_str(), 0700) != 0) continue;
          folder(child, p);
          setAttributes(p, n);
        } else if (auto w = written.find(child); w != written.end()) {
          ::link(w->second.c_str(), p.c_str());
        } else if (S_ISLNK(n.mode)) {
          if (::symlink(n.data.c_str(), p.c_str()) == 0) setAttributes(p, n);
        } else if (S_ISREG(n.mode)) {
          const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd < 0) continue;
          for (size_t off = 0; off < n.data.size();) {
            const ssize_t k = ::write(fd, n.data.data() + off, n.data.size() - off);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
          }
          ::close(fd);
          setAttributes(p, n);
          written[child] = p;
        } else {
          if (::mknod(p.c_str(), n.mode, 0) == 0) setAttributes(p, n);
        }
      }
      onPath.erase(id);
    }
  };
  Writer{v, written, onPath}.folder(v.root, v.backing);
  setAttributes(v.backing, v.durable[v.root]);
  v.idOf.clear();
  takeLive(v);
}

void remember(Kind kind, const Volume& v, const char* path) {
  machine.recent.push_back(std::string(kKindNames[kind]) + " " + v.name + " " +
                           (path ? path : "?"));
  if (machine.recent.size() > 64) machine.recent.pop_front();
}

// Whether path is the one asked for: any when empty, those that begin with it when it ends in "*".
bool matches(const std::string& want, const char* path) {
  if (want.empty()) return true;
  if (path == nullptr) return false;
  if (want.back() == '*')
    return std::string_view(path).starts_with(want.substr(0, want.size() - 1));
  return want == path;
}

// Every operation that changes something passes here first, under the machine's lock: counted,
// perhaps the cut, perhaps refused. Nonzero: the operation fails with that (negative) errno.
int gate(std::unique_lock<std::mutex>& lock, Kind kind, Volume& v, const char* path) {
  auto dead = [&] {
    machine.changed.wait(lock, [] { return machine.power != Power::kCutting; });
    return -EIO;
  };
  if (machine.power != Power::kOn) return dead();
  ++machine.counts[kind];
  ++machine.counts[kOp];
  remember(kind, v, path);
  if (machine.armedKind >= 0 && (machine.armedKind == kind || machine.armedKind == kOp) &&
      (machine.armedVolume.empty() || machine.armedVolume == v.name) &&
      matches(machine.armedPath, path) && --machine.armedLeft == 0) {
    machine.armedKind = -1;
    machine.power = Power::kCutting;
    machine.cutAt = std::string(kKindNames[kind]) + " " + v.name + " " + (path ? path : "?");
    machine.changed.notify_all();
    return dead();
  }
  // A full disk refuses what takes space; a read-only or failing one every change.
  const bool takesSpace = kind == kWrite || kind == kCreate || kind == kMkdir || kind == kLink;
  if (v.failErrno != 0 && kind != kFsync && kind != kFsyncdir && kind != kSyncfs &&
      (takesSpace || v.failErrno != ENOSPC) && matches(v.failPath, path))
    return -v.failErrno;
  return 0;
}

std::unique_lock<std::mutex> locked() { return std::unique_lock<std::mutex>(machine.mu); }

int fail() { return -errno; }

// --- the file system's operations ---

void* fsInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Nothing cached in the kernel: after a cut every look-up sees the durable state.
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != nullptr) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : fail();
  return ::lstat(volume().real(path).c_str(), st) == 0 ? 0 : fail();
}

int fsReadlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(volume().real(path).c_str(), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int fsAccess(const char* path, int mask) {
  return ::access(volume().real(path).c_str(), mask) == 0 ? 0 : fail();
}

int fsStatfs(const char*, struct statvfs* st) {
  return ::statvfs(volume().backing.c_str(), st) == 0 ? 0 : fail();
}

// A new entry at path, made by make() on the backing path.
template <class Make>
int addEntry(Kind kind, const char* path, Make make) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kind, v, path)) return e;
  if (make(v.real(path)) != 0) return fail();
  const Id dir = idAt(v, parentOf(path));
  note({EntryChange::kAdd, 0, dir, baseOf(path), 0, {}, bornAt(v, path)});
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t rdev) {
  return addEntry(kCreate, path,
                  [&](const std::string& p) { return ::mknod(p.c_str(), mode, rdev); });
}

int fsMkdir(const char* path, mode_t mode) {
  return addEntry(kMkdir, path, [&](const std::string& p) { return ::mkdir(p.c_str(), mode); });
}

int fsSymlink(const char* target, const char* path) {
  return addEntry(kCreate, path,
                  [&](const std::string& p) { return ::symlink(target, p.c_str()); });
}

int fsLink(const char* from, const char* to) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kLink, v, to)) return e;
  if (::link(v.real(from).c_str(), v.real(to).c_str()) != 0) return fail();
  note({EntryChange::kAdd, 0, idAt(v, parentOf(to)), baseOf(to), 0, {}, idAt(v, to)});
  return 0;
}

template <class Remove>
int removeEntry(Kind kind, const char* path, Remove remove) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kind, v, path)) return e;
  const Id dir = idAt(v, parentOf(path));
  if (remove(v.real(path)) != 0) return fail();
  note({EntryChange::kRemove, 0, dir, baseOf(path), 0, {}, 0});
  return 0;
}

int fsUnlink(const char* path) {
  return removeEntry(kUnlink, path, [](const std::string& p) { return ::unlink(p.c_str()); });
}

int fsRmdir(const char* path) {
  return removeEntry(kRmdir, path, [](const std::string& p) { return ::rmdir(p.c_str()); });
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kRename, v, to)) return e;
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  struct stat a {
  }, b{};
  const bool same = ::lstat(v.real(from).c_str(), &a) == 0 &&
                    ::lstat(v.real(to).c_str(), &b) == 0 && a.st_ino == b.st_ino;
  const Id child = idAt(v, from);
  const Id fromDir = idAt(v, parentOf(from)), toDir = idAt(v, parentOf(to));
  if (::renameat2(AT_FDCWD, v.real(from).c_str(), AT_FDCWD, v.real(to).c_str(), flags) != 0)
    return fail();
  if (!same) note({EntryChange::kMove, 0, fromDir, baseOf(from), toDir, baseOf(to), child});
  return 0;
}

template <class Change>
int changeAttributes(const char* path, Change change) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kSetattr, v, path)) return e;
  return change(v) == 0 ? 0 : fail();
}

int fsChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return changeAttributes(path, [&](Volume& v) {
    return fi != nullptr ? ::fchmod(static_cast<int>(fi->fh), mode)
                         : ::chmod(v.real(path).c_str(), mode);
  });
}

int fsChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  return changeAttributes(path, [&](Volume& v) {
    return fi != nullptr ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                         : ::lchown(v.real(path).c_str(), uid, gid);
  });
}

int fsTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return changeAttributes(path, [&](Volume& v) {
    return fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size)
                         : ::truncate(v.real(path).c_str(), size);
  });
}

int fsUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  return changeAttributes(path, [&](Volume& v) {
    return fi != nullptr ? ::futimens(static_cast<int>(fi->fh), tv)
                         : ::utimensat(AT_FDCWD, v.real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  });
}

// Files are opened for reading too, so that a flush can read back what it makes durable.
int openFlags(int flags) {
  flags &= ~O_NOFOLLOW;
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return flags | O_CLOEXEC;
}

int fsCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kCreate, v, path)) return e;
  struct stat st {};
  const bool existed = ::lstat(v.real(path).c_str(), &st) == 0;
  const int fd = ::open(v.real(path).c_str(), openFlags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  if (!existed) {
    note({EntryChange::kAdd, 0, idAt(v, parentOf(path)), baseOf(path), 0, {}, bornAt(v, path)});
  }
  return 0;
}

int fsOpen(const char* path, struct fuse_file_info* fi) {
  Volume& v = volume();
  std::unique_lock<std::mutex> lock;
  if ((fi->flags & O_TRUNC) != 0) {
    lock = locked();
    if (int e = gate(lock, kSetattr, v, path)) return e;
  }
  const int fd = ::open(v.real(path).c_str(), openFlags(fi->flags));
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fsWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kWrite, v, path)) return e;
  const int fd = static_cast<int>(fi->fh);
  const ssize_t n =
      (fi->flags & O_APPEND) != 0 ? ::write(fd, buf, size) : ::pwrite(fd, buf, size, off);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fsFallocate(const char* path, int mode, off_t off, off_t len, struct fuse_file_info* fi) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kWrite, v, path)) return e;
  return ::fallocate(static_cast<int>(fi->fh), mode, off, len) == 0 ? 0 : fail();
}

int fsFlush(const char*, struct fuse_file_info*) { return 0; }

int fsRelease(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// The file's data, size and attributes as they are now become what a cut leaves of it.
int fsFsync(const char* path, int, struct fuse_file_info* fi) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kFsync, v, path)) return e;
  const int fd = static_cast<int>(fi->fh);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  Node n = liveNode(st);
  if (S_ISREG(st.st_mode) && !readAll(fd, n.data)) return fail();
  auto it = v.idOf.find(st.st_ino);
  if (it == v.idOf.end()) return 0;
  Node& d = durableNode(v, it->second);
  n.entries = std::move(d.entries);
  d = std::move(n);
  return 0;
}

int fsOpendir(const char* path, struct fuse_file_info* fi) {
  DIR* d = ::opendir(volume().real(path).c_str());
  if (d == nullptr) return fail();
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int fsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int fsReleasedir(const char*, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

// The folder's entries (and its own attributes) as they are now become what a cut leaves.
int fsFsyncdir(const char* path, int, struct fuse_file_info* fi) {
  Volume& v = volume();
  auto lock = locked();
  if (int e = gate(lock, kFsyncdir, v, path)) return e;
  struct stat st {};
  if (::fstat(::dirfd(reinterpret_cast<DIR*>(fi->fh)), &st) != 0) return fail();
  auto it = v.idOf.find(st.st_ino);
  if (it == v.idOf.end()) return 0;
  flushFolder(v, it->second);
  Node& d = durableNode(v, it->second);
  d.mode = st.st_mode;
  d.uid = st.st_uid;
  d.gid = st.st_gid;
  d.mtime = st.st_mtim;
  return 0;
}

struct fuse_operations operations() {
  struct fuse_operations ops {};
  ops.init = fsInit;
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.access = fsAccess;
  ops.statfs = fsStatfs;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.symlink = fsSymlink;
  ops.link = fsLink;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.rename = fsRename;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.utimens = fsUtimens;
  ops.create = fsCreate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.fallocate = fsFallocate;
  ops.flush = fsFlush;
  ops.release = fsRelease;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.fsyncdir = fsFsyncdir;
  return ops;
}

// --- control ---

std::string countsText() {
  std::string out = "ok";
  for (int k = 0; k < kKinds; ++k)
    out += " " + std::string(kKindNames[k]) + "=" + std::to_string(machine.counts[k]);
  return out;
}

Volume* volumeNamed(const std::string& name) {
  for (auto& v : machine.volumes)
    if (v->name == name) return v.get();
  return nullptr;
}

std::string command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto lock = locked();
  if (verb == "ping") return machine.mounted ? "ok" : "mounting";
  if (verb == "counts") return countsText();
  if (verb == "arm") {
    std::string kind, vol, path;
    uint64_t n = 0;
    in >> kind >> n >> vol >> path;
    const auto* k = std::find(kKindNames, kKindNames + kKinds, kind);
    if (k == kKindNames + kKinds || n == 0) return "error: arm KIND N [VOLUME [PATH]]";
    if (vol == "-") vol.clear();
    if (!vol.empty() && volumeNamed(vol) == nullptr) return "error: no volume " + vol;
    machine.armedKind = static_cast<int>(k - kKindNames);
    machine.armedLeft = n;
    machine.armedVolume = vol;
    machine.armedPath = path;
    return "ok";
  }
  if (verb == "disarm") {
    machine.armedKind = -1;
    return "ok";
  }
  if (verb == "cut") {
    if (machine.power != Power::kOn) return "error: the power is off";
    machine.armedKind = -1;
    machine.power = Power::kCutting;
    machine.cutAt = "command - -";
    machine.changed.notify_all();
    return "ok";
  }
  if (verb == "wait") {
    long ms = 0;
    in >> ms;
    const bool cut = machine.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                              [] { return machine.power != Power::kOn; });
    return cut ? "cut " + machine.cutAt : "running";
  }
  if (verb == "release") {
    if (machine.power == Power::kOn) return "error: no cut";
    machine.power = Power::kOff;
    machine.changed.notify_all();
    return "ok";
  }
  if (verb == "restore") {
    if (machine.power != Power::kOff) return "error: release first";
    for (auto& v : machine.volumes) restore(*v);
    machine.power = Power::kOn;
    machine.changed.notify_all();
    return "ok";
  }
  if (verb == "sync") {
    unsigned long dev = 0;
    const bool one = static_cast<bool>(in >> dev);
    for (auto& v : machine.volumes) {
      if (one && v->dev != dev) continue;
      if (gate(lock, kSyncfs, *v, "/") != 0) return "eio";
      takeLive(*v);
    }
    return "ok";
  }
  if (verb == "fail") {
    std::string vol, path;
    int err = 0;
    in >> vol >> err >> path;
    Volume* v = volumeNamed(vol);
    if (v == nullptr) return "error: no volume " + vol;
    v->failErrno = err;
    v->failPath = path;
    return "ok";
  }
  if (verb == "recent") {
    std::string out = "ok";
    for (const auto& r : machine.recent) out += " | " + r;
    return out;
  }
  return "error: unknown request " + verb;
}

void serve(int conn) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(conn);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string reply = command(buf.substr(0, nl)) + "\n";
    buf.erase(0, nl + 1);
    if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
      ::close(conn);
      return;
    }
  }
}

int listenOn(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0)
    return -1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
      continue;
    }
    const size_t eq = a.find('='), colon = a.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) {
      std::fprintf(stderr, "usage: %s --control SOCKET NAME=BACKING:MOUNTPOINT ...\n", argv[0]);
      return 2;
    }
    auto v = std::make_unique<Volume>();
    v->name = a.substr(0, eq);
    v->backing = a.substr(eq + 1, colon - eq - 1);
    v->mountpoint = a.substr(colon + 1);
    machine.volumes.push_back(std::move(v));
  }
  if (control.empty() || machine.volumes.empty()) {
    std::fprintf(stderr, "usage: %s --control SOCKET NAME=BACKING:MOUNTPOINT ...\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const int listener = listenOn(control);
  if (listener < 0) {
    std::fprintf(stderr, "power_cut_fs: cannot listen on %s: %s\n", control.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::thread([listener] {
    for (;;) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) std::thread(serve, conn).detach();
    }
  }).detach();

  const struct fuse_operations ops = operations();
  for (auto& v : machine.volumes) {
    takeLive(*v);
    const char* args[] = {argv[0], "-o", "default_permissions,fsname=powercut,subtype=powercut"};
    struct fuse_args fa = FUSE_ARGS_INIT(3, const_cast<char**>(args));
    v->fuse = fuse_new(&fa, &ops, sizeof ops, v.get());
    if (v->fuse == nullptr || fuse_mount(v->fuse, v->mountpoint.c_str()) != 0) {
      std::fprintf(stderr, "power_cut_fs: cannot mount %s at %s\n", v->backing.c_str(),
                   v->mountpoint.c_str());
      for (auto& m : machine.volumes) {
        if (m->fuse == nullptr) continue;
        if (m.get() != v.get()) fuse_unmount(m->fuse);
        fuse_destroy(m->fuse);
      }
      return 1;
    }
    Volume* raw = v.get();
    v->loop = std::thread([raw] { fuse_loop(raw->fuse); });
  }
  for (auto& v : machine.volumes) {
    struct stat st {};
    if (::stat(v->mountpoint.c_str(), &st) == 0) v->dev = st.st_dev;
  }
  {
    auto lock = locked();
    machine.mounted = true;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  {
    // Nothing held may outlive the mounts.
    auto lock = locked();
    if (machine.power == Power::kCutting) machine.power = Power::kOff;
    machine.changed.notify_all();
  }
  for (auto& v : machine.volumes) {
    fuse_exit(v->fuse);
    fuse_unmount(v->fuse);
  }
  for (auto& v : machine.volumes) {
    v->loop.join();
    fuse_destroy(v->fuse);
  }
  ::unlink(control.c_str());
  return 0;
}
