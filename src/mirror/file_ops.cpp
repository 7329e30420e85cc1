#include "mirror/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/file_io.h"
#include "base/flush.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/replacement_file.h"
#include "base/unique_fd.h"

namespace vorn {
namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kKernelChunk = size_t{1} << 30;
// The longest name the file systems Linux mounts take (NAME_MAX).
constexpr size_t kNameMax = 255;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Streams the rest of `in` into `out`. The kernel copies while it can; a source it refuses
// (another file system on older kernels, files whose size reads as zero) goes through a
// buffer instead.
Status copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel = true;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
      if (n > 0) continue;
      if (n == 0) {
        // Files under /proc and the like report size zero to the kernel copy; a read
        // confirms the end.
        kernel = false;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EPERM || errno == ETXTBSY) {
        kernel = false;
        continue;
      }
      return std::unexpected(SysError("write", dst, errno));
    }
    if (!buf) buf = std::make_unique<char[]>(kBufferSize);
    ssize_t n = ::read(in, buf.get(), kBufferSize);
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", src, errno));
    }
    if (Status st = WriteAllTo(out, std::string_view(buf.get(), static_cast<size_t>(n)), dst);
        !st) {
      return st;
    }
  }
}

// What the mirror's disk allows, by its file system.
struct DiskTraits {
  std::string_view name;    // for messages; empty when not known
  bool fatNames = false;    // refuses the characters FAT refuses, drops a trailing dot or space
  bool foldsCase = false;   // a.txt and A.txt are one entry
  int64_t maxFileSize = 0;  // 0: no limit worth checking
  int64_t timeStepNs = 1;   // how finely modification times are kept
};

constexpr int64_t kSecond = 1'000'000'000;

DiskTraits traitsOf(int dirFd) {
  struct statfs sf {};
  if (::fstatfs(dirFd, &sf) != 0) return {};
  switch (static_cast<uint32_t>(sf.f_type)) {
    case 0x4d44:  // vfat, msdos
      return {"vfat", true, true, 0xFFFFFFFFLL, 2 * kSecond};
    case 0x2011BAB0:  // the kernel's exFAT
      return {"exfat", true, true, 0, kSecond / 100};
    case 0x65735546:  // FUSE (exFAT, FAT and NTFS drivers among them): times as coarse as FAT's
      return {"", false, true, 0, 2 * kSecond};
    case 0x5346544e:  // ntfs
    case 0x7366746e:  // ntfs3
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
      return {"", false, true, 0, 100};
    case 0x4244:  // hfs
    case 0x482b:  // hfsplus
      return {"", false, true, 0, kSecond};
    case 0xEF53:        // ext2/3/4
    case 0xF2F52010:    // f2fs
    case 0x01021994: {  // tmpfs
      // Case folding is a mark of the folder (set with chattr +F where the disk allows it).
      DiskTraits t;
      UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int flags = 0;
      t.foldsCase = fd.ok() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags & 0x40000000 /* FS_CASEFOLD_FL */) != 0;
      return t;
    }
    default:
      return {};
  }
}

// The folder lists name spelled exactly so (a folder that folds case also finds other
// spellings). Unreadable: taken as listed.
bool listedExactly(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return true;
  }
  bool found = false;
  while (const struct dirent* e = ::readdir(d)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The first character of name that FAT's names cannot hold, described; empty when none.
std::string fatRefusedChar(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20) return fmt::format("a control character (0x{:02x})", c);
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return fmt::format("'{}'", static_cast<char>(c));
    }
  }
  return {};
}

std::string diskText(const DiskTraits& t) {
  return t.name.empty() ? "file system" : fmt::format("file system ({})", t.name);
}

// Why the mirror's disk cannot hold an entry of this name, before anything is tried; empty when
// it can, as far as is known.
std::string nameRefusal(const DiskTraits& t, std::string_view name) {
  if (name.size() > kNameMax) {
    return fmt::format("the name {} is {} bytes long, more than the {} a name may have",
                       Quote(name), name.size(), kNameMax);
  }
  if (!t.fatNames) return {};
  if (std::string what = fatRefusedChar(name); !what.empty()) {
    return fmt::format("the name {} holds {}, which the mirror's {} cannot hold", Quote(name), what,
                       diskText(t));
  }
  if (name.ends_with('.') || name.ends_with(' ')) {
    return fmt::format("the name {} ends in '{}', which the mirror's {} drops", Quote(name),
                       name.back(), diskText(t));
  }
  return {};
}

// A creation or rename to name that failed: a refusal when the name is the reason (a driver
// that refuses FAT's characters answers EINVAL, EILSEQ or even ENOENT), else err as it is.
Error nameError(Error err, std::string_view name) {
  const int e = err.sysErrno;
  if (e == ENAMETOOLONG) {
    return Error(fmt::format("the name {} ({} bytes) or its path is longer than the mirror's file "
                             "system takes",
                             Quote(name), name.size()),
                 ErrorKind::kRefused);
  }
  if (e == EINVAL || e == EILSEQ || e == ENOENT) {
    if (std::string what = fatRefusedChar(name); !what.empty()) {
      return Error(fmt::format("the name {} holds {}, which the mirror's file system cannot hold",
                               Quote(name), what),
                   ErrorKind::kRefused);
    }
  }
  return err;
}

Error refused(std::string reason) { return Error(std::move(reason), ErrorKind::kRefused); }

// A mirror path's folder, reached without passing through a symbolic link below the root, and
// the path's last name in it.
struct Located {
  UniqueFd dir;  // open for reading
  std::string name;
};

// The error of a walk that met a link: the entry's own, never an operation elsewhere.
Error linkOnTheWay(std::string_view op, const std::string& path, const std::string& link) {
  return Error(
      fmt::format("{} {}: {} is a symbolic link inside the mirror, which is never "
                  "followed",
                  op, path, link));
}

// Opens the folder `name` inside dirFd without following a link; flags add to O_DIRECTORY.
Result<UniqueFd> openFolder(int dirFd, const std::string& name, int flags, std::string_view op,
                            const std::string& path, const std::string& shown) {
  UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.ok()) return fd;
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(linkOnTheWay(op, path, shown));
  }
  return std::unexpected(SysError(op, path, err));
}

// Reaches the folder that holds path from root: root opened as configured, each folder below
// it without following a link. exact: on a disk that folds case, a folder found only under
// another spelling is not there (ENOENT). Without a root, or for the root itself, the folder
// that holds path is opened as named.
Result<Located> locate(const std::string& path, const std::string& root, std::string_view op,
                       bool exact = false) {
  const std::string top = root.empty() ? std::string() : CleanPath(root);
  Located out;
  if (top.empty() || path == top || !path.starts_with(top == "/" ? top : top + "/")) {
    const std::string dir(DirName(path));
    out.dir.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir.ok()) return std::unexpected(SysError(op, path, errno));
    out.name = std::string(BaseName(path));
    return out;
  }
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(SysError(op, path, errno));
  std::string shown = top;
  std::string_view rest = std::string_view(path).substr(top.size());
  std::optional<bool> folds;
  for (;;) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    if (slash == std::string_view::npos ||
        rest.find_first_not_of('/', slash) == std::string::npos) {
      if (shown != top) {
        // Walked with O_PATH; the caller may flush or list the folder.
        dir.Reset(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.ok()) return std::unexpected(SysError(op, path, errno));
      }
      out.dir = std::move(dir);
      out.name = std::move(name);
      return out;
    }
    rest.remove_prefix(slash);
    AppendComponent(shown, name);
    if (exact) {
      if (!folds) folds = traitsOf(dir.get()).foldsCase;
      if (*folds && !listedExactly(dir.get(), name)) {
        return std::unexpected(SysError(op, path, ENOENT));
      }
    }
    auto next = openFolder(dir.get(), name, O_PATH, op, path, shown);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
}

}  // namespace

std::string ModeText(mode_t mode) {
  std::string text;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) text += 'd';
  if (type == S_IFLNK) text += 'L';
  if (type == S_IFBLK || type == S_IFCHR) text += 'D';
  if (type == S_IFIFO) text += 'p';
  if (type == S_IFSOCK) text += 'S';
  if (mode & S_ISUID) text += 'u';
  if (mode & S_ISGID) text += 'g';
  if (type == S_IFCHR) text += 'c';
  if (mode & S_ISVTX) text += 't';
  if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK) {
    text += '?';
  }
  if (text.empty()) text += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return text;
}

namespace {

// What the destination holds and whether the copy may replace it; logs "Error stating
// destination file:" as CopyFile always has.
Status checkDestination(const Located& loc, const struct stat& src, const std::string& srcPath,
                        const std::string& dst, bool* replacing, struct stat* old) {
  *replacing = ::fstatat(loc.dir.get(), loc.name.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*replacing) {
    if (errno == ENOENT) return Ok();
    Error err = SysError("stat", dst, errno);
    Log("Error stating destination file:", err);
    return std::unexpected(std::move(err));
  }
  // A link there is replaced by the copy, never written through.
  if (S_ISLNK(old->st_mode)) return Ok();
  if (!S_ISREG(old->st_mode)) {
    return Fail("CopyFile: non-regular destination file {} ({})", BaseName(dst),
                Quote(ModeText(old->st_mode)));
  }
  if (sameFile(src, *old)) return Fail("CopyFile: {} and {} are the same file", srcPath, dst);
  return Ok();
}

}  // namespace

// A copy written beside its destination but not yet flushed or in place.
struct PreparedCopy {
  UniqueFd dirFd;
  std::string dir;
  std::string name;
  dev_t dev = 0;
  std::unique_ptr<ReplacementFile> tmp;
};

namespace {

// The new file written beside dst from the opened source, with the old file's owner and mode.
Result<std::unique_ptr<PreparedCopy>> prepareCopy(const SourceFile& source, const std::string& src,
                                                  const std::string& dst,
                                                  const CopyOptions& options) {
  auto loc = locate(dst, options.root, "open");
  if (!loc) {
    // A missing folder shows when the copy is opened; anything else, as the destination's stat.
    const int e = loc.error().sysErrno;
    if (e == 0 || e == ENOENT) return std::unexpected(loc.error());
    Error err = SysError("stat", dst, e);
    Log("Error stating destination file:", err);
    return std::unexpected(std::move(err));
  }
  struct stat old {};
  bool replacing = false;
  if (Status st = checkDestination(*loc, source.st, src, dst, &replacing, &old); !st) {
    return std::unexpected(st.error());
  }
  const DiskTraits disk = traitsOf(loc->dir.get());
  if (std::string why = nameRefusal(disk, loc->name); !why.empty()) {
    return std::unexpected(refused(std::move(why)));
  }
  if (disk.maxFileSize > 0 && source.st.st_size > disk.maxFileSize) {
    return std::unexpected(
        refused(fmt::format("it is {} bytes, more than the mirror's {} takes ({} at most)",
                            source.st.st_size, diskText(disk), disk.maxFileSize)));
  }
  auto copy = std::make_unique<PreparedCopy>();
  copy->dir = std::string(DirName(dst));
  copy->name = loc->name;
  copy->dirFd = std::move(loc->dir);

  copy->tmp = std::make_unique<ReplacementFile>(copy->dirFd.get(), dst);
  if (auto st = copy->tmp->Open(copy->name); !st) {
    return std::unexpected(nameError(st.error(), copy->name));
  }
  if (replacing && S_ISREG(old.st_mode)) {
    // Owner first: changing it clears setuid and setgid, which the mode then restores.
    if (::geteuid() == 0 && ::fchown(copy->tmp->fd(), old.st_uid, old.st_gid) < 0) {
      return std::unexpected(SysError("chown", dst, errno));
    }
    if (::fchmod(copy->tmp->fd(), old.st_mode & 07777) < 0) {
      return std::unexpected(SysError("chmod", dst, errno));
    }
  }
  if (options.keepMode && ::fchmod(copy->tmp->fd(), source.st.st_mode & 07777) < 0) {
    return std::unexpected(SysError("chmod", dst, errno));
  }
  if (auto st = copyBytes(source.fd.get(), copy->tmp->fd(), src, dst); !st) {
    Error err = st.error();
    // Larger than the mirror's disk (or the process's file size limit) takes: the same file
    // fails the same way until it changes.
    if (err.sysErrno == EFBIG) err.kind = ErrorKind::kRefused;
    return std::unexpected(std::move(err));
  }
  if (options.keepTime) {
    // Both times: some drivers (exfat-fuse) ignore a change of the modification time alone.
    const struct timespec times[2] = {source.st.st_atim, source.st.st_mtim};
    if (::futimens(copy->tmp->fd(), times) < 0) {
      return std::unexpected(SysError("chtimes", dst, errno));
    }
  }
  struct stat dirStat {};
  if (::fstat(copy->dirFd.get(), &dirStat) == 0) copy->dev = dirStat.st_dev;
  return copy;
}

// The rename lives in the folder; flushing it makes the new file survive a crash.
Status syncFolder(int dirFd, const std::string& dir) {
  if (FlushFolder(dirFd) < 0 && errno != EINVAL)
    return std::unexpected(SysError("sync", dir, errno));
  return Ok();
}

// The source as CopyFile reads it, with CopyFile's log lines; null when there is nothing to copy
// (no regular file).
Result<std::optional<SourceFile>> openLogged(const std::string& src, const std::string& dst,
                                             const CopyOptions& options) {
  Log("Copying file from", src, "to", dst);
  auto source = OpenSource(src, options.sources);
  if (!source) return std::unexpected(source.error());
  if (source->kind == SourceFile::Kind::kRefused) return std::unexpected(refused(source->reason));
  Log("Source file info:", BaseName(src), source->st.st_size, ModeText(source->st.st_mode));
  if (source->kind != SourceFile::Kind::kRegular) return std::optional<SourceFile>();
  LogLine("Source file is a regular file, can stat?");
  return std::optional<SourceFile>(std::move(*source));
}

Status commitOne(PreparedCopy& copy) {
  if (auto st = copy.tmp->Commit(); !st) return std::unexpected(nameError(st.error(), copy.name));
  return syncFolder(copy.dirFd.get(), copy.dir);
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst, const CopyOptions& options) {
  auto source = openLogged(src, dst, options);
  if (!source) return std::unexpected(source.error());
  if (!*source) return Ok();
  auto copy = prepareCopy(**source, src, dst, options);
  if (!copy) return std::unexpected(copy.error());
  return commitOne(**copy);
}

Status copyFileContents(const std::string& src, const std::string& dst,
                        const CopyOptions& options) {
  auto source = OpenSource(src, options.sources);
  if (!source) return std::unexpected(source.error());
  if (source->kind == SourceFile::Kind::kRefused) return std::unexpected(refused(source->reason));
  if (source->kind != SourceFile::Kind::kRegular) return Ok();
  auto copy = prepareCopy(*source, src, dst, options);
  if (!copy) return std::unexpected(copy.error());
  return commitOne(**copy);
}

CopyBatch::CopyBatch(CopyOptions options) : options(std::move(options)) {}
CopyBatch::~CopyBatch() = default;

Status CopyBatch::Add(const std::string& src, const std::string& dst) {
  auto source = openLogged(src, dst, options);
  if (!source) return std::unexpected(source.error());
  if (!*source) {
    copies.emplace_back();  // nothing to put in place; its result is success
    return Ok();
  }
  auto copy = prepareCopy(**source, src, dst, options);
  if (!copy) return std::unexpected(copy.error());
  copies.push_back(std::move(*copy));
  return Ok();
}

std::vector<Status> CopyBatch::Commit() {
  std::vector<Status> out(copies.size(), Ok());
  // One flush per file system writes every new file's data before any of them is renamed.
  std::vector<dev_t> flushed;
  for (size_t i = 0; i < copies.size(); ++i) {
    const auto& c = copies[i];
    if (!c || std::find(flushed.begin(), flushed.end(), c->dev) != flushed.end()) continue;
    if (FlushFileSystem(c->tmp->fd()) < 0) {
      // Without the flush no copy on that file system may replace its old file.
      const int err = errno;
      for (size_t j = i; j < copies.size(); ++j) {
        if (copies[j] && copies[j]->dev == c->dev) {
          out[j] = std::unexpected(SysError("sync", copies[j]->dir, err));
        }
      }
    }
    flushed.push_back(c->dev);
  }
  std::vector<std::pair<int, std::string>> folders;
  for (size_t i = 0; i < copies.size(); ++i) {
    auto& c = copies[i];
    if (!c || !out[i]) continue;
    out[i] = c->tmp->Commit(/*flush=*/false);
    if (!out[i]) out[i] = std::unexpected(nameError(out[i].error(), c->name));
    if (out[i] && std::find_if(folders.begin(), folders.end(), [&](const auto& f) {
                    return f.second == c->dir;
                  }) == folders.end()) {
      folders.emplace_back(c->dirFd.get(), c->dir);
    }
  }
  for (const auto& [fd, dir] : folders) {
    if (Status st = syncFolder(fd, dir); !st) {
      for (size_t i = 0; i < copies.size(); ++i)
        if (copies[i] && copies[i]->dir == dir && out[i]) out[i] = st;
    }
  }
  copies.clear();
  return out;
}

namespace {

// Removes the entry name inside dirFd and, for a folder, everything beneath it; never descends
// through a link (each folder is opened with O_NOFOLLOW relative to its parent).
bool removeEntry(int dirFd, const std::string& name, bool isDir) {
  if (!isDir) return ::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // Replaced by a file or a link since it was looked at: removed as what it is now.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirFd, name.c_str(), 0) == 0;
    return errno == ENOENT;
  }
  std::vector<std::pair<std::string, bool>> entries;
  {
    int listFd = ::dup(fd.get());
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return false;
    }
    while (const struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(n, dir);
    }
    ::closedir(d);
  }
  for (const auto& [n, dir] : entries) {
    if (!removeEntry(fd.get(), n, dir)) return false;
  }
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

Status RemoveFile(const std::string& dst, const std::string& root) {
  auto loc = locate(dst, root, "stat", /*exact=*/true);
  if (!loc) return std::unexpected(loc.error());
  struct stat st {};
  if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return std::unexpected(SysError("stat", dst, errno));
  }
  // Another spelling of an entry on a disk that folds case: this name itself is not there.
  if (traitsOf(loc->dir.get()).foldsCase && !listedExactly(loc->dir.get(), loc->name)) {
    return std::unexpected(SysError("stat", dst, ENOENT));
  }
  struct stat followed {};
  if (S_ISDIR(st.st_mode) ||
      (S_ISLNK(st.st_mode) && ::fstatat(loc->dir.get(), loc->name.c_str(), &followed, 0) == 0 &&
       S_ISDIR(followed.st_mode))) {
    WriteAll(STDOUT_FILENO,
             "This is a directory, this is just a standard log, no action is required\n");
  }
  if (!removeEntry(loc->dir.get(), loc->name, S_ISDIR(st.st_mode))) {
    return Fail("Couldnt delete regular file: {}", dst);
  }
  return Ok();
}

namespace {

constexpr const char* kRenameFailed = "There was a problem while renaming a regular file";

std::string caseTempName(std::string_view name) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = static_cast<uint64_t>(::getpid());
  return fmt::format(".{}.{:016x}~", name.substr(0, 200), r);
}

// A rename to another spelling of the same entry on a disk that folds case (a.txt to A.txt): a
// direct rename may do nothing there (the kernel sees one entry), so it goes through a
// temporary name.
Status renameThroughTemporary(const Located& from, const Located& to) {
  const std::string tmp = caseTempName(from.name);
  if (::renameat(from.dir.get(), from.name.c_str(), from.dir.get(), tmp.c_str()) < 0) {
    return Fail("{}", kRenameFailed);
  }
  if (::renameat(from.dir.get(), tmp.c_str(), to.dir.get(), to.name.c_str()) < 0) {
    Error err = nameError(SysError("rename", to.name, errno), to.name);
    (void)::renameat(from.dir.get(), tmp.c_str(), from.dir.get(), from.name.c_str());
    if (err.Is(ErrorKind::kRefused)) return std::unexpected(std::move(err));
    return Fail("{}", kRenameFailed);
  }
  return Ok();
}

// A failed walk of a rename: a link on the way says so; anything else is the rename's own text.
Error renameWalkError(const Error& err) {
  if (err.text.find(" is a symbolic link inside the mirror") != std::string::npos) return err;
  return Error(kRenameFailed);
}

}  // namespace

Status RenameFile(const std::string& oldPath, const std::string& newPath, const std::string& root) {
  auto from = locate(oldPath, root, "rename");
  if (!from) return std::unexpected(renameWalkError(from.error()));
  auto to = locate(newPath, root, "rename");
  if (!to) return std::unexpected(renameWalkError(to.error()));
  struct stat newStat {};
  if (::fstatat(to->dir.get(), to->name.c_str(), &newStat, AT_SYMLINK_NOFOLLOW) == 0) {
    // Found under another spelling only: when that is the entry renamed, its case changes.
    // (Inode numbers cannot tell: FUSE drivers give each spelling its own.)
    if (traitsOf(to->dir.get()).foldsCase && !listedExactly(to->dir.get(), to->name)) {
      struct stat oldStat {};
      const bool same =
          EqualIgnoringCase(oldPath, newPath) ||
          (::fstatat(from->dir.get(), from->name.c_str(), &oldStat, AT_SYMLINK_NOFOLLOW) == 0 &&
           oldStat.st_dev == newStat.st_dev && oldStat.st_mode == newStat.st_mode &&
           oldStat.st_size == newStat.st_size && oldStat.st_mtim.tv_sec == newStat.st_mtim.tv_sec &&
           oldStat.st_mtim.tv_nsec == newStat.st_mtim.tv_nsec);
      if (same) return renameThroughTemporary(*from, *to);
    }
    // rename(2) would replace an empty folder; the mirror never lets a rename swallow a folder.
    if (S_ISDIR(newStat.st_mode)) {
      struct stat oldStat {};
      if (::fstatat(from->dir.get(), from->name.c_str(), &oldStat, AT_SYMLINK_NOFOLLOW) < 0 ||
          oldPath == newPath || !sameFile(oldStat, newStat)) {
        return Fail("{}", kRenameFailed);
      }
    }
  }
  if (std::string why = nameRefusal(traitsOf(to->dir.get()), to->name); !why.empty()) {
    return std::unexpected(refused(std::move(why)));
  }
  if (::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) < 0) {
    Error err = nameError(SysError("rename", newPath, errno), to->name);
    if (err.Is(ErrorKind::kRefused)) return std::unexpected(std::move(err));
    return Fail("{}", kRenameFailed);
  }
  return Ok();
}

namespace {

// The mirror folder dir opened for reading: the root as configured, below it nothing followed.
Result<UniqueFd> openMirrorFolder(const std::string& dir, const std::string& root) {
  if (root.empty() || CleanPath(root) == dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(SysError("open", dir, errno));
    return fd;
  }
  auto loc = locate(dir, root, "open");
  if (!loc) return std::unexpected(loc.error());
  return openFolder(loc->dir.get(), loc->name, O_RDONLY, "open", dir, dir);
}

}  // namespace

Status SyncFolder(const std::string& dir, const std::string& root) {
  auto opened = openMirrorFolder(dir, root);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  if (FlushFolder(fd.get()) < 0 && errno != EINVAL) {
    return std::unexpected(SysError("sync", dir, errno));
  }
  return Ok();
}

namespace {

// The base name a temporary name was made for: ".<base>.<16 hex>~" with base cut at 200 bytes.
std::string_view temporaryBase(std::string_view name) {
  constexpr size_t kTail = 1 + 16 + 1;  // ".", the random number, "~"
  if (name.size() < 1 + kTail + 1 || name[0] != '.' || !name.ends_with('~')) return {};
  const std::string_view hex = name.substr(name.size() - 17, 16);
  if (name[name.size() - kTail] != '.' ||
      hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return {};
  }
  return name.substr(1, name.size() - 1 - kTail);
}

}  // namespace

Result<size_t> RemoveTemporaryNames(const std::string& dir, const std::set<std::string>& names,
                                    const std::string& root) {
  auto opened = openMirrorFolder(dir, root);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  std::set<std::string, std::less<>> bases;
  for (const auto& n : names) bases.insert(n.substr(0, 200));
  std::vector<std::string> found;
  {
    const int listFd = ::dup(fd.get());
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return std::unexpected(SysError("list", dir, errno));
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view base = temporaryBase(e->d_name);
      if (!base.empty() && bases.contains(base)) found.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  size_t removed = 0;
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0 && FlushFolder(fd.get()) < 0 && errno != EINVAL) {
    return std::unexpected(SysError("sync", dir, errno));
  }
  return removed;
}

Status Mkdir(const std::string& dirPath, mode_t perms, const std::string& root) {
  mode_t mode = perms & 0777;
  if (perms & S_ISUID) mode |= S_ISUID;
  if (perms & S_ISGID) mode |= S_ISGID;
  if (perms & S_ISVTX) mode |= S_ISVTX;
  auto loc = locate(dirPath, root, "mkdir");
  if (!loc) return std::unexpected(loc.error());
  if (std::string why = nameRefusal(traitsOf(loc->dir.get()), loc->name); !why.empty()) {
    return std::unexpected(refused(std::move(why)));
  }
  while (::mkdirat(loc->dir.get(), loc->name.c_str(), mode) < 0) {
    if (errno != EINTR)
      return std::unexpected(nameError(SysError("mkdir", dirPath, errno), loc->name));
  }
  return Ok();
}

Status MakeLink(const std::string& target, const std::string& dst, const std::string& root) {
  auto loc = locate(dst, root, "symlink");
  if (!loc) return std::unexpected(loc.error());
  std::string now(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(loc->dir.get(), loc->name.c_str(), now.data(), now.size());
  if (n >= 0 && static_cast<size_t>(n) == target.size() && now.compare(0, n, target) == 0) {
    return Ok();
  }
  if (std::string why = nameRefusal(traitsOf(loc->dir.get()), loc->name); !why.empty()) {
    return std::unexpected(refused(std::move(why)));
  }
  const std::string hidden = caseTempName(loc->name);
  if (::symlinkat(target.c_str(), loc->dir.get(), hidden.c_str()) < 0) {
    if (errno == EPERM || errno == EOPNOTSUPP) {
      return std::unexpected(refused("the mirror's file system cannot hold symbolic links"));
    }
    return std::unexpected(SysError("symlink", dst, errno));
  }
  if (::renameat(loc->dir.get(), hidden.c_str(), loc->dir.get(), loc->name.c_str()) < 0) {
    const int err = errno;
    (void)::unlinkat(loc->dir.get(), hidden.c_str(), 0);
    return std::unexpected(nameError(SysError("rename", dst, err), loc->name));
  }
  return Ok();
}

Status ChangeMode(const std::string& path, mode_t mode, const std::string& root) {
  auto loc = locate(path, root, "chmod");
  if (!loc) return std::unexpected(loc.error());
  UniqueFd fd(::openat(loc->dir.get(), loc->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) < 0)
    return std::unexpected(SysError("chmod", path, errno));
  if (S_ISLNK(st.st_mode)) {
    return Fail("chmod {}: a symbolic link inside the mirror, whose target is left alone", path);
  }
  // Through the descriptor, so the entry judged is the one changed; without /proc, by name.
  const std::string viaProc = fmt::format("/proc/self/fd/{}", fd.get());
  if (::chmod(viaProc.c_str(), mode & 07777) == 0) return Ok();
  if (errno == ENOENT && ::fchmodat(loc->dir.get(), loc->name.c_str(), mode & 07777, 0) == 0) {
    return Ok();
  }
  return std::unexpected(SysError("chmod", path, errno));
}

Result<struct stat> MirrorStat(const std::string& path, const std::string& root) {
  struct stat st {};
  if (!root.empty() && CleanPath(root) == path) {
    if (::stat(path.c_str(), &st) < 0) return std::unexpected(SysError("stat", path, errno));
    return st;
  }
  auto loc = locate(path, root, "stat");
  if (!loc) return std::unexpected(loc.error());
  if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return std::unexpected(SysError("stat", path, errno));
  }
  return st;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Result<MirrorPlace> OpenMirrorPlace(const std::string& path, const std::string& root,
                                    std::string_view op) {
  auto loc = locate(path, root, op);
  if (!loc) return std::unexpected(loc.error());
  return MirrorPlace{std::move(loc->dir), std::move(loc->name)};
}

bool CopyIsCurrent(const struct stat& src, const std::string& dst, const std::string& root) {
  auto loc = locate(dst, root, "stat");
  if (!loc) return false;
  struct stat st {};
  if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return false;
  if (!S_ISREG(src.st_mode) || !S_ISREG(st.st_mode) || src.st_size != st.st_size) return false;
  const int64_t a = src.st_mtim.tv_sec * kSecond + src.st_mtim.tv_nsec;
  const int64_t b = st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec;
  if (a == b) return true;
  // The disk kept the time only to its own step, rounded down.
  const int64_t step = traitsOf(loc->dir.get()).timeStepNs;
  return step > 1 && b <= a && a - b < step;
}

}  // namespace vorn
