#include "service/verify_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/source_file.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "mirror/local_mirror.h"
#include "service/excludes.h"
#include "service/watched_places.h"
#include "watch/entry_stat.h"
#include "watch/exclude_set.h"
#include "watch/folder_reader.h"
#include "watch/listing_walk.h"
#include "watch/name_filter.h"

namespace vorn {
namespace {

// Past this depth the folders on the way are no longer held open (as in the listing walk).
constexpr size_t kMaxHeldDepth = 96;

enum class Kind : uint8_t { kMissing, kExtra, kType, kSize, kTarget, kMode, kContent };
constexpr size_t kKinds = 7;
// The JSON "kind" of each difference, and the summary's key for its count.
constexpr std::array<std::string_view, kKinds> kKindKeys = {"missing", "extra", "type",   "size",
                                                            "target",  "mode",  "content"};
// How the summary line counts each kind.
constexpr std::array<std::string_view, kKinds> kKindCounted = {
    "missing",           "extra",
    "of another type",   "of another size",
    "other link target", "other permission bits",
    "other content"};

// What an entry is, as far as the comparison goes.
enum class Type : uint8_t {
  kFile,
  kFolder,
  kLink,
  kOther,    // a named pipe, socket or device: only ever on the mirror's side
  kSkipped,  // a source entry no copy is ever made of: not compared, nor the mirror's namesake
  kPassage,  // a folder whose name fails the name filter: not compared, but what it holds is
};

constexpr std::array<std::string_view, 4> kTypeText = {"a file", "a folder", "a symbolic link",
                                                       "a special file"};
constexpr std::array<std::string_view, 4> kTypeKey = {"file", "folder", "link", "other"};

// One entry of one side of a folder; its name lies in the side's arena.
struct Entry {
  uint32_t nameOff = 0;
  uint32_t nameLen = 0;
  Type type = Type::kOther;
  bool viaLink = false;  // a source link, followed to the file it leads to
  mode_t mode = 0;
  off_t size = 0;
};

// One folder of one side, its names in one arena: kept per depth and reused, so a walk
// allocates only when a folder is larger than any before it at that depth.
struct Side {
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.nameOff, e.nameLen}; }
  void clear() {
    names.clear();
    entries.clear();
  }
  void sort() {
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
  }
};

struct Level {
  Side src, dst;
  // The folders to descend into after this one's entries: indexes into the sides, -1 for none.
  std::vector<std::pair<int, int>> descend;
};

Type typeOf(mode_t mode, bool listed) {
  if (S_ISDIR(mode)) return listed ? Type::kFolder : Type::kPassage;
  if (S_ISREG(mode)) return Type::kFile;
  if (S_ISLNK(mode)) return Type::kLink;
  return Type::kOther;
}

std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The differences as they are found: text lines written out as they come, or one JSON
// document written at the end.
class Report {
 public:
  explicit Report(bool json) : json(json) {}

  void Add(Kind kind, std::string_view path, std::string_view mirrorPath, std::string_view text,
           std::string_view jsonFields) {
    ++counts[static_cast<size_t>(kind)];
    if (json) {
      out += fmt::format("{}{{\"path\":{},\"mirrorPath\":{},\"kind\":\"{}\"{}}}", first ? "" : ",",
                         EncodeJsonBytes(path), EncodeJsonBytes(mirrorPath),
                         kKindKeys[static_cast<size_t>(kind)], jsonFields);
      first = false;
      return;
    }
    out += EscapeControls(path);
    out += ": ";
    out += text;
    out += '\n';
    if (out.size() >= 64 * 1024) Flush();
  }

  size_t Total() const {
    size_t n = 0;
    for (size_t c : counts) n += c;
    return n;
  }
  const std::array<size_t, kKinds>& Counts() const { return counts; }
  std::string& Buffer() { return out; }

  // Writes what the text lines have gathered; the JSON document waits for its end.
  void Flush() {
    if (json) return;
    WriteAll(STDOUT_FILENO, out);
    out.clear();
  }

  size_t entries = 0;  // compared, on either side

 private:
  const bool json;
  bool first = true;
  std::array<size_t, kKinds> counts{};
  std::string out;
};

// Runs one job at a time on a thread of its own while the caller works on: the mirror's side
// of a folder is read there while the caller reads the watched side, so that the two sides'
// stats (the whole cost of a comparison without -checksum) overlap. Start and Wait from one
// thread, in turn.
class SideThread {
 public:
  SideThread() : thread([this] { loop(); }) {}
  ~SideThread() {
    MutexLock lock(mu);
    stopping = true;
    cv.NotifyAll();
  }

  void Start(std::function<Status()> work) {
    MutexLock lock(mu);
    job = std::move(work);
    pending = true;
    cv.NotifyAll();
  }
  // The started job's result, once it has run.
  Status Wait() {
    MutexLock lock(mu);
    while (pending) cv.Wait(lock);
    return std::move(result);
  }

 private:
  void loop() {
    MutexLock lock(mu);
    for (;;) {
      while (!pending && !stopping) cv.Wait(lock);
      if (!pending) return;
      std::function<Status()> work = std::move(job);
      lock.Unlock();
      Status st = work();
      lock.Lock();
      result = std::move(st);
      pending = false;
      cv.NotifyAll();
    }
  }

  Mutex mu;
  CondVar cv;
  std::function<Status()> job GUARDED_BY(mu);
  Status result GUARDED_BY(mu);
  bool pending GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::jthread thread;  // last: joined before the members above go
};

struct Options {
  const ExcludeSet* excludes = nullptr;
  const SourceScope* scope = nullptr;
  bool keepLinks = false;
  bool keepModes = false;
  bool checksum = false;
};

// Walks one watched folder and its place in the mirror side by side: each folder's entries read
// once per side (one stat each), sorted by name once, then merged.
class TreeCompare {
 public:
  TreeCompare(const Options& options, Report& report) : opt(options), report(report) {}

  // Compares the watched folder (absolute, clean) with place, which lies below the mirror's
  // root (open at rootFd, clean path root).
  Status CompareRoot(const std::string& folder, int rootFd, const std::string& root,
                     const std::string& place);

 private:
  Level& level(size_t depth) {
    while (levels.size() <= depth) levels.push_back(std::make_unique<Level>());
    return *levels[depth];
  }
  Status compareFolder(UniqueFd src, UniqueFd dst, size_t depth);
  Status read(int fd, bool mirror, bool nested, Side& side, std::vector<char>& buf);
  Status judge(Level& l, const Entry* s, const Entry* d, int si, int di, int srcFd, int dstFd);
  Status compareContent(const Entry& s, std::string_view name, int srcFd, int dstFd);
  Result<std::string_view> linkTarget(int dirFd, std::string_view name, const std::string& path,
                                      std::string& buf);
  void add(Kind kind, std::string_view text, std::string_view jsonFields) {
    report.Add(kind, srcPath, dstPath, text, jsonFields);
  }

  const Options& opt;
  Report& report;
  std::string srcPath, dstPath;  // the folder being compared, then the entry being judged
  std::vector<std::unique_ptr<Level>> levels;
  std::vector<char> dirBuf, mirrorDirBuf;
  SideThread mirrorSide;
  std::string nameBuf, srcTarget, dstTarget;
  std::vector<char> blockA, blockB;
};

Status TreeCompare::CompareRoot(const std::string& folder, int rootFd, const std::string& root,
                                const std::string& place) {
  srcPath = folder;
  dstPath = place;
  UniqueFd src(OpenPath(folder, kRootOpenFlags));
  if (!src.ok()) return Fail("cannot read the watched folder: {}", SysError("open", folder, errno));
  // Below the mirror's root nothing is followed, as the mirror itself follows nothing there.
  UniqueFd dst(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dst.ok()) return Fail("cannot read the mirror: {}", SysError("dup", root, errno));
  std::string_view rest = place;
  rest.remove_prefix(std::min(rest.size(), root == "/" ? size_t{1} : root.size() + 1));
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string step(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    struct stat st {};
    if (::fstatat(dst.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
      return Fail("cannot read the mirror: {}", SysError("lstat", place, errno));
    }
    // A place that is not there, or not a folder, holds nothing of the watched folder.
    if (st.st_mode == 0 || !S_ISDIR(st.st_mode)) {
      ++report.entries;
      if (st.st_mode != 0 && rest.empty()) {
        const size_t t = static_cast<size_t>(typeOf(st.st_mode, true));
        add(Kind::kType, fmt::format("of another type: a folder, in the mirror {}", kTypeText[t]),
            fmt::format(",\"type\":\"folder\",\"mirrorType\":\"{}\"", kTypeKey[t]));
      } else {
        add(Kind::kMissing, "missing from the mirror: a folder, nothing beneath it compared",
            ",\"type\":\"folder\"");
      }
      return Ok();
    }
    dst.Reset(::openat(dst.get(), step.c_str(), kDirOpenFlags));
    if (!dst.ok()) return Fail("cannot read the mirror: {}", SysError("open", place, errno));
  }
  return compareFolder(std::move(src), std::move(dst), 0);
}

// Reads one side of a folder (fd -1: the side has no such folder) as the watcher lists it:
// excluded entries and names the filter fails are left out, folders with such names kept as
// passages. The mirror's entries are judged by the source path they stand for.
// Called on the mirror's side thread for the mirror: srcPath and dstPath stay as they are until
// it returns.
Status TreeCompare::read(int fd, bool mirror, bool nested, Side& side, std::vector<char>& buf) {
  side.clear();
  if (fd < 0) return Ok();
  const ExcludeSet* excludes = opt.excludes;
  auto excluded = [this, excludes](std::string_view name, bool isDir) {
    return excludes != nullptr && excludes->ExcludesEntry(srcPath, name, isDir);
  };
  auto passes = [](std::string_view name) { return WatchedName(name); };
  Error err;
  const FolderRead r = ReadFolder(
      fd, mirror ? dstPath : srcPath, nested, passes, excluded, buf, err,
      [&side](std::string_view name, const struct stat& st, BirthTag, bool listed) {
        Entry e;
        e.nameOff = static_cast<uint32_t>(side.names.size());
        e.nameLen = static_cast<uint32_t>(name.size());
        e.type = typeOf(st.st_mode, listed);
        e.mode = st.st_mode;
        e.size = st.st_size;
        side.names.append(name);
        side.entries.push_back(e);
      },
      [] { return false; });
  if (r == FolderRead::kFailed) {
    return Fail("cannot read {}: {}", mirror ? "the mirror" : "the watched folder", err);
  }
  if (r == FolderRead::kVanished) side.clear();
  if (mirror) return Ok();
  // What the mirror makes of a source entry that is not a file, folder or kept link.
  for (Entry& e : side.entries) {
    if (e.type == Type::kOther) e.type = Type::kSkipped;
    if (e.type != Type::kLink || opt.keepLinks) continue;
    // Without keepLinks a link is copied as the file it leads to, and only when that lies in
    // the watched folders; anything else (a link to a folder, a dangling link) is never copied.
    nameBuf = srcPath;
    AppendComponent(nameBuf, side.name(e));
    auto source = InspectSource(nameBuf, opt.scope);
    if (source && source->kind == SourceFile::Kind::kRegular) {
      e.type = Type::kFile;
      e.viaLink = true;
      e.mode = source->st.st_mode;
      e.size = source->st.st_size;
    } else {
      e.type = Type::kSkipped;
    }
  }
  return Ok();
}

Status TreeCompare::compareFolder(UniqueFd src, UniqueFd dst, size_t depth) {
  Level& l = level(depth);
  const bool nested = depth > 0;
  const int dstFd = dst.get();
  if (src.ok() && dst.ok()) {
    mirrorSide.Start(
        [this, &l, dstFd, nested] { return read(dstFd, true, nested, l.dst, mirrorDirBuf); });
    Status own = read(src.get(), false, nested, l.src, dirBuf);
    Status mirrored = mirrorSide.Wait();
    if (!own) return own;
    if (!mirrored) return mirrored;
  } else {
    if (Status st = read(src.get(), false, nested, l.src, dirBuf); !st) return st;
    if (Status st = read(dstFd, true, nested, l.dst, mirrorDirBuf); !st) return st;
  }
  l.src.sort();
  l.dst.sort();
  l.descend.clear();
  const size_t srcLen = srcPath.size(), dstLen = dstPath.size();
  const auto& se = l.src.entries;
  const auto& de = l.dst.entries;
  size_t i = 0, j = 0;
  while (i < se.size() || j < de.size()) {
    int si = -1, di = -1;
    if (j == de.size()) {
      si = static_cast<int>(i++);
    } else if (i == se.size()) {
      di = static_cast<int>(j++);
    } else {
      const int c = l.src.name(se[i]).compare(l.dst.name(de[j]));
      if (c <= 0) si = static_cast<int>(i++);
      if (c >= 0) di = static_cast<int>(j++);
    }
    const std::string_view name = si >= 0 ? l.src.name(se[si]) : l.dst.name(de[di]);
    AppendComponent(srcPath, name);
    AppendComponent(dstPath, name);
    Status st = judge(l, si >= 0 ? &se[si] : nullptr, di >= 0 ? &de[di] : nullptr, si, di,
                      src.get(), dst.get());
    srcPath.resize(srcLen);
    dstPath.resize(dstLen);
    if (!st) return st;
  }
  // Deep trees cannot run out of descriptors: past kMaxHeldDepth the folders below are opened
  // by their whole path.
  const bool hold = depth < kMaxHeldDepth;
  if (!hold) {
    src.Reset(-1);
    dst.Reset(-1);
  }
  for (const auto& [si, di] : l.descend) {
    const std::string_view name = si >= 0 ? l.src.name(se[si]) : l.dst.name(de[di]);
    AppendComponent(srcPath, name);
    AppendComponent(dstPath, name);
    UniqueFd childSrc, childDst;
    Status st = Ok();
    auto open = [&](int parent, const std::string& path, UniqueFd& child, const char* side) {
      const std::string leaf(name);
      child.Reset(hold ? ::openat(parent, leaf.c_str(), kDirOpenFlags)
                       : OpenPath(path, kDirOpenFlags));
      // Removed or replaced since its folder was read: a change in flight, compared as empty.
      if (!child.ok() && !ReplacedSinceRead(errno)) {
        st = Fail("cannot read {}: {}", side, SysError("open", path, errno));
      }
    };
    if (si >= 0) open(src.get(), srcPath, childSrc, "the watched folder");
    if (st && di >= 0) open(dst.get(), dstPath, childDst, "the mirror");
    if (st) st = compareFolder(std::move(childSrc), std::move(childDst), depth + 1);
    srcPath.resize(srcLen);
    dstPath.resize(dstLen);
    if (!st) return st;
  }
  return Ok();
}

// Judges one name, present on one side or both; srcPath and dstPath name it.
Status TreeCompare::judge(Level& l, const Entry* s, const Entry* d, int si, int di, int srcFd,
                          int dstFd) {
  if (s != nullptr && s->type == Type::kSkipped) return Ok();
  const bool srcPassage = s != nullptr && s->type == Type::kPassage;
  const bool dstPassage = d != nullptr && d->type == Type::kPassage;
  if (srcPassage || dstPassage) {
    l.descend.emplace_back(srcPassage ? si : -1, dstPassage ? di : -1);
    return Ok();
  }
  ++report.entries;
  if (d == nullptr) {
    const size_t t = static_cast<size_t>(s->type);
    add(Kind::kMissing,
        s->type == Type::kFolder ? "missing from the mirror: a folder, nothing beneath it compared"
                                 : "missing from the mirror",
        fmt::format(",\"type\":\"{}\"", kTypeKey[t]));
    return Ok();
  }
  if (s == nullptr) {
    const size_t t = static_cast<size_t>(d->type);
    add(Kind::kExtra, "extra in the mirror: " + EscapeControls(dstPath),
        fmt::format(",\"mirrorType\":\"{}\"", kTypeKey[t]));
    return Ok();
  }
  if (s->type != d->type) {
    const size_t st = static_cast<size_t>(s->type), dt = static_cast<size_t>(d->type);
    add(Kind::kType,
        fmt::format("of another type: {}{}, in the mirror {}", kTypeText[st],
                    s->viaLink ? " (through a symbolic link)" : "", kTypeText[dt]),
        fmt::format(",\"type\":\"{}\",\"mirrorType\":\"{}\"", kTypeKey[st], kTypeKey[dt]));
    return Ok();
  }
  if (s->type == Type::kLink) {
    auto own = linkTarget(srcFd, l.src.name(*s), srcPath, srcTarget);
    if (!own) return Fail("cannot read the watched folder: {}", own.error());
    auto mirrored = linkTarget(dstFd, l.dst.name(*d), dstPath, dstTarget);
    if (!mirrored) return Fail("cannot read the mirror: {}", mirrored.error());
    if (*own != *mirrored) {
      add(Kind::kTarget,
          fmt::format("another link target: {}, in the mirror {}", Quote(*own), Quote(*mirrored)),
          fmt::format(",\"target\":{},\"mirrorTarget\":{}", EncodeJsonBytes(*own),
                      EncodeJsonBytes(*mirrored)));
    }
    return Ok();
  }
  if (s->type == Type::kFile && s->size != d->size) {
    add(Kind::kSize,
        fmt::format("of another size: {} bytes, in the mirror {} bytes", s->size, d->size),
        fmt::format(",\"size\":{},\"mirrorSize\":{}", s->size, d->size));
  }
  if (opt.keepModes && (s->mode & 07777) != (d->mode & 07777)) {
    add(Kind::kMode,
        fmt::format("other permission bits: {}, in the mirror {}", modeText(s->mode),
                    modeText(d->mode)),
        fmt::format(",\"mode\":\"{}\",\"mirrorMode\":\"{}\"", modeText(s->mode),
                    modeText(d->mode)));
  }
  if (s->type == Type::kFolder) {
    l.descend.emplace_back(si, di);
    return Ok();
  }
  if (opt.checksum && s->size == d->size) return compareContent(*s, l.src.name(*s), srcFd, dstFd);
  return Ok();
}

Result<std::string_view> TreeCompare::linkTarget(int dirFd, std::string_view name,
                                                 const std::string& path, std::string& buf) {
  nameBuf.assign(name);
  buf.resize(PATH_MAX);
  const ssize_t n = ::readlinkat(dirFd, nameBuf.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(SysError("readlink", path, errno));
  return std::string_view(buf.data(), static_cast<size_t>(n));
}

// Reads fd until buf is full or the file ends; the count, or -1 with errno set.
ssize_t readBlock(int fd, std::vector<char>& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Reads both files block by block and stops at the first block that differs.
Status TreeCompare::compareContent(const Entry& s, std::string_view name, int srcFd, int dstFd) {
  nameBuf.assign(name);
  UniqueFd a, b;
  if (s.viaLink) {
    // Read through the link exactly as a copy reads it.
    auto source = OpenSource(srcPath, opt.scope);
    if (source && source->kind == SourceFile::Kind::kRegular) a = std::move(source->fd);
  } else {
    a.Reset(::openat(srcFd, nameBuf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  // Gone or replaced since its folder was read: a change in flight, its next state compared by
  // the next run.
  if (!a.ok()) {
    if (s.viaLink || errno == ENOENT || errno == ELOOP) return Ok();
    return Fail("cannot read the watched folder: {}", SysError("open", srcPath, errno));
  }
  b.Reset(::openat(dstFd, nameBuf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!b.ok()) {
    if (errno == ENOENT || errno == ELOOP) return Ok();
    return Fail("cannot read the mirror: {}", SysError("open", dstPath, errno));
  }
  constexpr size_t kBlock = size_t{1} << 20;
  if (blockA.empty()) {
    blockA.resize(kBlock);
    blockB.resize(kBlock);
  }
  (void)::posix_fadvise(a.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(b.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  for (off_t at = 0;;) {
    const ssize_t na = readBlock(a.get(), blockA);
    if (na < 0) return Fail("cannot read the watched folder: {}", SysError("read", srcPath, errno));
    const ssize_t nb = readBlock(b.get(), blockB);
    if (nb < 0) return Fail("cannot read the mirror: {}", SysError("read", dstPath, errno));
    const auto n = static_cast<size_t>(std::min(na, nb));
    const auto diff =
        std::mismatch(blockA.begin(), blockA.begin() + static_cast<ptrdiff_t>(n), blockB.begin());
    const auto same = static_cast<size_t>(diff.first - blockA.begin());
    // A file that ends early on one side was written meanwhile: its bytes differ from there.
    if (same < n || na != nb) {
      const off_t first = at + static_cast<off_t>(same);
      add(Kind::kContent, fmt::format("other content: first difference at byte {}", first),
          fmt::format(",\"offset\":{}", first));
      return Ok();
    }
    if (na == 0) return Ok();
    at += na;
  }
}

int fail(const std::string& message) {
  WriteAll(STDERR_FILENO, message + "\n");
  return 1;
}

std::string summaryText(const Report& report, size_t folders, const std::string& mirror,
                        bool checksum) {
  std::string t = fmt::format(
      "Verified {} entries of {} watched folder(s) against the mirror {} ({}): ", report.entries,
      folders, EscapeControls(mirror),
      checksum ? "contents read" : "contents not read; -checksum reads them");
  if (report.Total() == 0) return t + "no differences\n";
  t += fmt::format("{} difference(s):", report.Total());
  const char* sep = " ";
  for (size_t k = 0; k < kKinds; ++k) {
    if (report.Counts()[k] == 0) continue;
    t += fmt::format("{}{} {}", sep, report.Counts()[k], kKindCounted[k]);
    sep = ", ";
  }
  return t + "\n";
}

std::string summaryJson(const Report& report, bool checksum) {
  std::string j = fmt::format("],\"checksum\":{},\"summary\":{{\"entries\":{},\"differences\":{}",
                              checksum, report.entries, report.Total());
  for (size_t k = 0; k < kKinds; ++k)
    j += fmt::format(",\"{}\":{}", kKindKeys[k], report.Counts()[k]);
  return j + "}}\n";
}

// What -verify compares: the configuration's watched folders (each once) and its mirror, or the
// message that says why it cannot run.
struct Target {
  Config config;
  std::shared_ptr<const ExcludeSet> excludes;
  std::vector<std::string> folders;
};
Result<Target> readTarget(const std::string& configPath) {
  auto contents = ReadWholeFile(configPath);
  if (!contents) {
    return std::unexpected(Error("ERROR: cannot read the configuration: " + contents.error().text));
  }
  auto config = DecodeConfig(*contents);
  if (!config) {
    if (config.error().Is(ErrorKind::kEndOfInput)) {
      return std::unexpected(Error("ERROR: the configuration " + configPath + " is empty"));
    }
    return std::unexpected(Error("ERROR: " + config.error().text));
  }
  auto excludes = LoadExcludes(*config, configPath);
  if (!excludes) return std::unexpected(Error("ERROR: " + excludes.error().text));
  std::vector<std::string> folders;
  if (config->VornCloud) {
    for (const auto& m : config->VornCloud->BucketMappings) {
      const std::string abs = AbsoluteCleanPath(m.Folder);
      if (std::find(folders.begin(), folders.end(), abs) == folders.end()) folders.push_back(abs);
    }
  }
  if (folders.empty()) {
    return std::unexpected(
        Error("ERROR: no watched folders: the configuration's \"vornCloud\" section names them in "
              "\"bucketMappings\""));
  }
  if (config->Dst.empty()) {
    return std::unexpected(
        Error("ERROR: cloud mode has no mirror to verify: the configuration has no \"dstPath\""));
  }
  if (!MayMirror(*config)) {
    return std::unexpected(
        Error("ERROR: cloud mode has no mirror to verify: in durable mode with a \"baseUrl\" the "
              "service keeps uploads pending and never mirrors"));
  }
  if (Status st = CheckMirrorPlaces(*config, **excludes); !st) {
    return std::unexpected(Error("ERROR: " + st.error().text));
  }
  return Target{std::move(*config), std::move(*excludes), std::move(folders)};
}

}  // namespace

int RunVerify(const VerifyRequest& request) {
  auto target = readTarget(request.configPath);
  if (!target) return fail(target.error().text);
  const Config& config = target->config;
  const std::vector<std::string>& folders = target->folders;
  const std::string root = CleanPath(config.Dst);
  // The mirror's root is followed as configured, as the mirror opens it.
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.ok()) {
    return fail("ERROR: cannot read the mirror: " + SysError("open", root, errno).text);
  }

  Options options;
  options.excludes = target->excludes.get();
  const SourceScope scope(folders);
  options.scope = &scope;
  options.keepLinks = config.KeepLinks;
  options.keepModes = config.KeepModes;
  options.checksum = request.checksum;
  Report report(request.json);
  if (request.json) {
    report.Buffer() = "{\"mirror\":" + EncodeJsonBytes(root) + ",\"folders\":[";
  }
  // A watched folder inside another one is compared as part of it.
  std::vector<std::pair<std::string, std::string>> roots;  // folder, its place in the mirror
  for (const auto& folder : folders) {
    bool inner = false;
    for (const auto& other : folders)
      inner = inner || (other != folder && PathWithin(folder, other));
    if (!inner) roots.emplace_back(folder, mirroredPath(folder, root, config.WorkingDirectory));
  }
  if (request.json) {
    for (size_t r = 0; r < roots.size(); ++r) {
      report.Buffer() +=
          fmt::format("{}{{\"folder\":{},\"mirror\":{}}}", r ? "," : "",
                      EncodeJsonBytes(roots[r].first), EncodeJsonBytes(roots[r].second));
    }
    report.Buffer() += "],\"differences\":[";
  }
  TreeCompare compare(options, report);
  for (const auto& [folder, place] : roots) {
    if (Status st = compare.CompareRoot(folder, rootFd.get(), root, place); !st) {
      report.Flush();
      return fail("ERROR: " + st.error().text);
    }
  }
  if (request.json) {
    report.Buffer() += summaryJson(report, request.checksum);
    WriteAll(STDOUT_FILENO, report.Buffer());
  } else {
    report.Buffer() += summaryText(report, roots.size(), root, request.checksum);
    report.Flush();
  }
  return report.Total() == 0 ? 0 : 3;
}

}  // namespace vorn
