/*
 * Moves what the mirror is about to lose into a dated versions folder and deletes it from there
 * once it is old enough. Open must succeed before Keep or Prune, because both start from the root
 * descriptor it sets. Keep renames a single entry through keepOne, or walks a folder through
 * keepTree, and each rename is followed by a line in the index. Prune reads that index from its
 * oldest line. The names carry the same times as the index, so rebuild can write the index anew
 * from a walk, and a failed index write sets indexLost instead of failing Keep.
 */
#include "mirror/versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/flush.h"
#include "base/log.h"
#include "base/paths.h"
#include "mirror/file_ops.h"

namespace vorn {
namespace {

// In bytes, compared with the finished version name. The "~" and the time add 16, so a name of up
// to 239 bytes can be kept without a counter (239 + 16 = 255).
constexpr size_t kNameMax = 255;
constexpr size_t kTimeLength = 15;  // 20261217-101500
// A second's versions of one name beyond this many are refused rather than searched for.
constexpr int kMaxCounter = 10000;
// The prune looks at this much of the index first: its head line tells whether anything is old.
constexpr size_t kHeadBytes = 4096;

// False for empty text, so a caller that passes this test has at least one digit to convert.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the extension starts in name (its last dot), or npos: a leading dot starts none, and a
// dot at the end leaves none.
size_t extensionAt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return std::string_view::npos;
  return dot;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The days before the month, counted from March: March gives 2 / 5 = 0, April 155 / 5 = 31, May
  // 308 / 5 = 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// VersionTimeText read back; none when it is not one.
std::optional<int64_t> parseTime(std::string_view t) {
  // The length is tested first; t[8] and the two substr calls rely on it.
  if (t.size() != kTimeLength || t[8] != '-' || !allDigits(t.substr(0, 8)) ||
      !allDigits(t.substr(9))) {
    return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) { return std::atoll(std::string(t.substr(at, n)).c_str()); };
  const int64_t y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2),
                s = num(13, 2);
  // The day is not held against its month: 20260231 passes and counts as 3 March 2026.
  // ParseVersionName still refuses such a name, since writing the time back gives 20260303. A
  // second of 60 is caught there in the same way.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // Before 1970 no version was made: the index holds no negative times.
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// Hex keeps spaces and newlines in a path from being read as the index's own separators.
std::string hex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Takes only the lower-case digits that hex writes. Empty text gives an empty path, which
// parseIndexLine turns down.
std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (char c : s.substr(i, 2)) {
      // The first digit moves up four bits before the second is added: "2f" gives 2, then 32 + 15
      // = 47, a slash.
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else
        return std::nullopt;
    }
    out += static_cast<char>(v);
  }
  return out;
}

// One line of the index: "<seconds> <path relative to the versions folder, in hex> <checksum>".
struct IndexLine {
  int64_t time = 0;
  std::string rel;
};

// The checksum covers the time, the space and the hex path, so a change in either field shows when
// the line is read back.
std::string indexLine(int64_t time, const std::string& rel) {
  const std::string body = fmt::format("{} {}", time, hex(rel));
  return fmt::format("{} {:016x}\n", body, Checksum64(body));
}

std::optional<IndexLine> parseIndexLine(std::string_view line) {
  // Neither the checksum nor the hex path contains a space, so the last space ends the body and
  // the first one in the body ends the time.
  const size_t last = line.rfind(' ');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view body = line.substr(0, last);
  // Compared as text, so the checksum must also have its full 16 digits in lower case.
  if (fmt::format("{:016x}", Checksum64(body)) != line.substr(last + 1)) return std::nullopt;
  const size_t space = body.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view t = body.substr(0, space);
  // 18 digits always fit in an int64_t, so atoll below cannot overflow.
  if (!allDigits(t) || t.size() > 18) return std::nullopt;
  auto rel = unhex(body.substr(space + 1));
  // Only a clean relative path whose last name is a version name is a version of this folder.
  if (!rel || rel->empty() || rel->starts_with('/') || CleanPath(*rel) != *rel || *rel == ".." ||
      rel->starts_with("../") || !ParseVersionName(BaseName(*rel))) {
    return std::nullopt;
  }
  return IndexLine{std::atoll(std::string(t).c_str()), std::move(*rel)};
}

// Both "" and "." stand for the versions folder itself; a version at the top is recorded by its
// bare name, without a leading "./".
std::string joinRel(const std::string& relDir, std::string_view name) {
  if (relDir.empty() || relDir == ".") return std::string(name);
  return relDir + "/" + std::string(name);
}

// The entries of an open folder, "." and ".." left out.
std::vector<std::string> entriesOf(int dirFd) {
  std::vector<std::string> out;
  // A fresh descriptor rather than a dup: it has its own read position, and closedir can close it
  // while dirFd stays open for the caller.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return out;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  // The names are all read before the caller acts on them, so keepTree can rename entries away
  // without disturbing the listing.
  return out;
}

// Every version beneath the open folder dirFd (at relDir in the versions folder), links never
// followed.
void collectVersions(int dirFd, const std::string& relDir, std::vector<IndexLine>& out) {
  for (const auto& name : entriesOf(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The type comes from a stat that does not follow links, so a link to a folder is not entered;
    // with a version's name it is listed as a version itself, as links are kept too.
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) collectVersions(sub.get(), joinRel(relDir, name), out);
    } else if (auto parts = ParseVersionName(name)) {
      // The time is taken from the name, not from the file's own times. The index file has no "~"
      // and time in its name, so it is not collected.
      out.push_back(IndexLine{parts->time, joinRel(relDir, name)});
    }
  }
}

}  // namespace

// Each field has a fixed width, which is what lets ParseVersionName cut the time out by length.
// Zero gives 19700101-000000.
std::string VersionTimeText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string VersionName(std::string_view name, int64_t unixSeconds, int n) {
  // Without an extension ext is npos, and substr(0, npos) then takes the whole name as the stem.
  const size_t ext = extensionAt(name);
  const std::string_view stem = name.substr(0, ext);
  const std::string_view rest = ext == std::string_view::npos ? "" : name.substr(ext);
  // The first version in a second carries no counter, so counters start at 2.
  std::string counter = n >= 2 ? fmt::format("-{}", n) : "";
  return fmt::format("{}~{}{}{}", stem, VersionTimeText(unixSeconds), counter, rest);
}

// Searches from the last "~" backwards, because an extension may hold one as well: a.b~c is kept
// as a~20261217-101500.b~c, where only "c" follows the last "~" and the search steps back to the
// one before. A "~" at the very front is not accepted, as it would leave no stem.
std::optional<VersionNameParts> ParseVersionName(std::string_view name) {
  // The time follows the last "~" that a time, a counter and an extension (or nothing) follow.
  for (size_t tilde = name.rfind('~'); tilde != std::string_view::npos && tilde > 0;
       tilde = name.rfind('~', tilde - 1)) {
    const std::string_view after = name.substr(tilde + 1);
    if (after.size() < kTimeLength) continue;
    auto time = parseTime(after.substr(0, kTimeLength));
    if (!time) continue;
    std::string_view rest = after.substr(kTimeLength);
    int n = 1;
    if (rest.starts_with('-')) {
      // Without a dot find gives npos, and the minimum makes the counter run to the end of the
      // name.
      const size_t end = std::min(rest.find('.'), rest.size());
      const std::string_view digits = rest.substr(1, end - 1);
      // At most six digits keeps atoi within an int. A leading zero is refused because VersionName
      // never writes one.
      if (!allDigits(digits) || digits.size() > 6 || digits.starts_with('0')) continue;
      n = std::atoi(std::string(digits).c_str());
      // A counter of 1 is written as no counter at all, so "-1" marks a name that VersionName did
      // not make.
      if (n < 2) continue;
      rest = rest.substr(end);
    }
    // What is left is the extension: one dot and a name without dots, or nothing.
    if (!rest.empty() &&
        (rest.size() < 2 || rest[0] != '.' || rest.substr(1).find('.') != std::string_view::npos)) {
      continue;
    }
    std::string original(name.substr(0, tilde));
    original += rest;
    // Only what VersionName gives back for that name (a dot the stem ends in would have started
    // the extension, a leading dot starts none).
    if (VersionName(original, *time, n) != name) continue;
    return VersionNameParts{std::move(original), *time, n};
  }
  return std::nullopt;
}

// Only stores the settings; no folder is touched until Open. Both paths are cleaned here, which
// the prefix test and the cutting of relative paths in Keep rely on. 30 days become 2592000
// seconds.
VersionStore::VersionStore(std::string versionsDir, std::string mirror, int64_t keepDays, Clock c)
    : dir(CleanPath(versionsDir)),
      mirrorRoot(CleanPath(mirror)),
      keepSeconds(keepDays * 86400),
      clock(std::move(c)) {}

VersionStore::~VersionStore() = default;

int64_t VersionStore::now() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks each line of the index before opening it for appending, so new lines only follow sound
// ones. Whatever is wrong with the index leads to rebuild; only a versions folder that does not
// open, or a failed write, is returned as an error.
Status VersionStore::Open() {
  root.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return std::unexpected(SysError("open", dir, errno));
  const std::string path = joinRel(dir, kIndexName);
  UniqueFd fd(::openat(root.get(), std::string(kIndexName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing index is normal on first use and is written without a warning: an empty reason
    // keeps rebuild quiet.
    if (errno != ENOENT) return rebuild(SysError("open", path, errno).text);
    return rebuild("");
  }
  auto text = ReadAllFrom(fd.get(), path);
  if (!text) return rebuild(text.error().text);
  // An append that was cut off leaves such an end, and the next line would run into it. An empty
  // index is valid.
  if (!text->empty() && !text->ends_with('\n')) return rebuild("its last line is cut short");
  size_t at = 0, lineNo = 1;
  for (; at < text->size(); ++lineNo) {
    const size_t end = text->find('\n', at);
    if (!parseIndexLine(std::string_view(*text).substr(at, end - at))) {
      return rebuild(fmt::format("line {} is damaged", lineNo));
    }
    at = end + 1;
  }
  return openAppend();
}

// Replaces the index with one line for each version found in the folder. why is only for the
// warning.
Status VersionStore::rebuild(const std::string& why) {
  std::vector<IndexLine> found;
  collectVersions(root.get(), "", found);
  // Oldest first, because prune stops at the first line that is not old; the path settles equal
  // times, so the same folder gives the same index.
  std::sort(found.begin(), found.end(), [](const IndexLine& a, const IndexLine& b) {
    return std::tie(a.time, a.rel) < std::tie(b.time, b.rel);
  });
  std::string text;
  for (const auto& v : found) text += indexLine(v.time, v.rel);
  const std::string path = joinRel(dir, kIndexName);
  if (Status s = WriteFileAtomicAt(root.get(), path, text); !s) return s;
  if (!why.empty()) {
    Logf(
        "Warning: versions index {} is damaged ({}); written anew from the {} version(s) found "
        "in {}",
        path, why, found.size(), dir);
  }
  // The walk has found the versions whose lines could not be written, so the next failure is
  // logged again.
  indexLost = false;
  // The file has just been replaced, so the appending descriptor is opened again; the old one
  // could still point at the former file.
  return openAppend();
}

Status VersionStore::openAppend() {
  const std::string name(kIndexName);
  index.Reset(::openat(root.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!index.ok()) return std::unexpected(SysError("open", joinRel(dir, kIndexName), errno));
  return Ok();
}

Status VersionStore::append(int64_t time, const std::string& rel, bool flush) {
  const std::string path = joinRel(dir, kIndexName);
  // An index that is not open is treated like a failed write and goes through noteIndex as well.
  Status st = index.ok() ? WriteAllTo(index.get(), indexLine(time, rel), path)
                         : Status(Fail("open {}: not open", path));
  // Nothing is flushed after a failed write, so the first error is the one that gets noted.
  if (st && flush) st = flushIndex();
  return noteIndex(st);
}

Status VersionStore::flushIndex() {
  if (!index.ok() || FlushFileData(index.get()) == 0) return Ok();
  return std::unexpected(SysError("sync", joinRel(dir, kIndexName), errno));
}

// Logs the first failure only and stays quiet until rebuild clears indexLost. The result is Ok in
// either case, since the version itself is in place and its name is enough to index it later.
Status VersionStore::noteIndex(const Status& st) {
  const std::string path = joinRel(dir, kIndexName);
  if (!st && !indexLost) {
    indexLost = true;
    Logf(
        "Warning: versions index {}: {}; the versions kept meanwhile are pruned once the index "
        "is written anew",
        path, st.error());
  }
  return Ok();
}

// Walks down from the root descriptor one name at a time, each opened with O_NOFOLLOW, so a link
// put in place of a folder gives an error and does not lead out of the versions folder. With
// create false a missing folder is an error too.
Result<UniqueFd> VersionStore::versionFolder(const std::string& relDir, bool create) {
  // A duplicate, so the caller owns what it gets and can close it without closing root.
  UniqueFd at(::dup(root.get()));
  if (!at.ok()) return std::unexpected(SysError("open", dir, errno));
  if (relDir.empty() || relDir == ".") return at;
  std::string shown = dir;
  size_t start = 0;
  while (start < relDir.size()) {
    const size_t slash = std::min(relDir.find('/', start), relDir.size());
    const std::string name = relDir.substr(start, slash - start);
    start = slash + 1;
    AppendComponent(shown, name);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(at.get(), name.c_str(), flags));
    if (!next.ok() && errno == ENOENT && create) {
      // EEXIST is accepted; the open below then decides whether what is there is a folder.
      if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(SysError("mkdir", shown, errno));
      }
      // The new folder's entry is on disk before anything is kept in it.
      if (FlushFolder(at.get()) != 0) return std::unexpected(SysError("sync", shown, errno));
      next.Reset(::openat(at.get(), name.c_str(), flags));
    }
    if (!next.ok()) return std::unexpected(SysError("open", shown, errno));
    at = std::move(next);
  }
  return at;
}

// Renames one entry to the first free version name, then writes its index line. rel is the entry's
// path in the mirror and gives the folder and base name; fromDir and name are where the rename
// takes it from.
Status VersionStore::keepOne(int fromDir, const std::string& name, const std::string& rel,
                             int64_t time, bool flushNow) {
  const std::string relDir(DirName(rel));
  const std::string base(BaseName(rel));
  auto folder = versionFolder(relDir, true);
  if (!folder) return std::unexpected(folder.error());
  std::string kept;
  // If report~20261217-101500.txt is taken, n of 2 tries report~20261217-101500-2.txt, and so on
  // up to kMaxCounter.
  for (int n = 1;; ++n) {
    if (n > kMaxCounter) {
      return Fail("keep a version of {}: {} versions of it in one second already", rel,
                  kMaxCounter);
    }
    kept = VersionName(base, time, n);
    if (kept.size() > kNameMax) {
      return Fail(
          "keep a version of {}/{}: the name {} would be longer than the {} bytes a "
          "name may have",
          mirrorRoot, rel, kept, kNameMax);
    }
    // RENAME_NOREPLACE makes a taken name fail with EEXIST; a plain rename would overwrite the
    // earlier version.
    if (::renameat2(fromDir, name.c_str(), folder->get(), kept.c_str(), RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) {
      return std::unexpected(SysError(
          "rename", mirrorRoot + "/" + rel + " to " + joinRel(dir, joinRel(relDir, kept)), errno));
    }
    // A file system without RENAME_NOREPLACE: the name is looked at first (the event loop is
    // the only writer of the versions folder).
    struct stat st {};
    if (::fstatat(folder->get(), kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(fromDir, name.c_str(), folder->get(), kept.c_str()) == 0) break;
    return std::unexpected(SysError("rename", mirrorRoot + "/" + rel, errno));
  }
  // Written only after the rename has succeeded, so a refused version leaves no line behind.
  const Status indexed = append(time, joinRel(relDir == "." ? "" : relDir, kept), flushNow);
  if (!flushNow) return indexed;
  // The version's new entry first: until it is on disk the mirror's entry must stay there.
  if (FlushFolder(folder->get()) != 0) {
    return std::unexpected(SysError("sync", joinRel(dir, relDir), errno));
  }
  if (FlushFolder(fromDir) != 0) return std::unexpected(SysError("sync", mirrorRoot, errno));
  return indexed;
}

// Keeps a folder's files and links, going into subfolders as it meets them. The first error ends
// the walk; what was moved before it stays in the versions folder. Sockets, pipes and devices are
// passed over.
Status VersionStore::keepTree(int dirFd, const std::string& rel, int64_t time) {
  bool kept = false;
  for (const auto& name : entriesOf(dirFd)) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string sub = joinRel(rel, name);
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return std::unexpected(SysError("open", mirrorRoot + "/" + sub, errno));
      if (Status s = keepTree(fd.get(), sub, time); !s) return s;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (Status s = keepOne(dirFd, name, sub, time, false); !s) return s;
      kept = true;
    }
  }
  // Once for the whole folder, in the same order as for one file: the versions' folder (all of
  // this folder's files went to the one place), the index, then the folder they left.
  if (kept) {
    // keepOne has already made this folder for the files above, so it is opened without creating
    // it.
    auto versionsFolder = versionFolder(rel, false);
    if (!versionsFolder) return std::unexpected(versionsFolder.error());
    if (FlushFolder(versionsFolder->get()) != 0) {
      return std::unexpected(SysError("sync", joinRel(dir, rel), errno));
    }
    (void)noteIndex(flushIndex());
  }
  if (FlushFolder(dirFd) != 0)
    return std::unexpected(SysError("sync", mirrorRoot + "/" + rel, errno));
  return Ok();
}

// Splits a mirror path into the open folder that holds it and its last name, then hands it on by
// type. The mirror's root itself, a path outside it, and anything other than a folder, file or
// link count as nothing to keep and give Ok.
Status VersionStore::Keep(const std::string& mapped) {
  const std::string path = CleanPath(mapped);
  if (!root.ok())
    return Fail("keep a version of {}: the versions folder {} is not open", path, dir);
  if (path == mirrorRoot || !PathWithin(path, mirrorRoot)) return Ok();
  // Cuts the root and the slash after it: root /m and path /m/a/b give a/b. For the root "/" the
  // slash is the root itself, so one character goes.
  const std::string rel = path.substr(mirrorRoot == "/" ? 1 : mirrorRoot.size() + 1);
  auto place = OpenMirrorPlace(path, mirrorRoot, "stat");
  if (!place) {
    const int e = place.error().sysErrno;
    if (e == ENOENT || e == ENOTDIR) return Ok();
    return std::unexpected(place.error());
  }
  struct stat st {};
  if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return std::unexpected(SysError("stat", path, errno));
  }
  // Read once, so everything kept from one folder carries the same time.
  const int64_t time = now();
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::openat(place->dir.get(), place->name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(SysError("open", path, errno));
    return keepTree(fd.get(), rel, time);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Ok();
  return keepOne(place->dir.get(), place->name, rel, time, true);
}

// Climbs from relDir towards the top. AT_REMOVEDIR fails on a folder that still holds something,
// which ends the climb; for a/b, b is removed from a, then a from the versions folder, which
// itself is never removed.
void VersionStore::removeEmptyFolders(std::string relDir) {
  while (!relDir.empty() && relDir != ".") {
    const std::string parent(DirName(relDir));
    auto fd = versionFolder(parent, false);
    if (!fd) return;
    if (::unlinkat(fd->get(), std::string(BaseName(relDir)).c_str(), AT_REMOVEDIR) != 0) return;
    relDir = parent;
  }
}

Result<size_t> VersionStore::Prune() { return prune(true); }

Result<size_t> VersionStore::prune(bool mayRebuild) {
  if (!root.ok()) return Fail("prune {}: the versions folder is not open", dir);
  // Versions without a line would be missed by reading the index, so it is written anew first.
  if (indexLost) {
    if (Status s = rebuild(""); !s) return std::unexpected(s.error());
  }
  const std::string path = joinRel(dir, kIndexName);
  // A version of exactly this time is still kept; only earlier ones are old.
  const int64_t cutoff = now() - keepSeconds;
  UniqueFd fd(::openat(root.get(), std::string(kIndexName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(SysError("open", path, errno));
  // The head line alone tells that nothing is old yet, the usual case.
  std::string head(kHeadBytes, '\0');
  const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
  if (got < 0) return std::unexpected(SysError("read", path, errno));
  head.resize(static_cast<size_t>(got));
  if (head.empty()) return size_t{0};
  // A first line longer than the head buffer has no newline here, and a damaged one does not
  // parse; both go on to the full read.
  if (const size_t nl = head.find('\n'); nl != std::string::npos) {
    if (auto first = parseIndexLine(std::string_view(head).substr(0, nl));
        first && first->time >= cutoff) {
      return size_t{0};
    }
  }
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  // at marks the end of the lines dealt with; whatever lies before it is left out when the index
  // is written again.
  size_t at = 0, removed = 0;
  std::set<std::string> folders;
  std::string damage;
  while (at < text->size()) {
    const size_t end = text->find('\n', at);
    if (end == std::string::npos) {
      damage = "its last line is cut short";
      break;
    }
    auto line = parseIndexLine(std::string_view(*text).substr(at, end - at));
    if (!line) {
      damage = "a line is damaged";
      break;
    }
    // The lines are taken as sorted by time. An old line behind a younger one waits until those
    // before it are old too.
    if (line->time >= cutoff) break;
    // The version's own name must say it is old too: a line that says otherwise is not trusted.
    if (ParseVersionName(BaseName(line->rel))->time >= cutoff) {
      damage = "a line's time does not match its version's name";
      break;
    }
    const std::string relDir(DirName(line->rel));
    auto folder = versionFolder(relDir, false);
    if (folder) {
      const std::string name(BaseName(line->rel));
      // A version that is already gone counts as removed, so its line does not stay in the index.
      if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        Logf("Warning: could not prune the version {}: {}", joinRel(dir, line->rel),
             SysError("unlink", joinRel(dir, line->rel), errno));
        // at still points to this line, so it and those after it stay in the index and the next
        // prune tries again.
        break;
      }
      ++removed;
      folders.insert(relDir);
    }
    at = end + 1;
  }
  if (!damage.empty()) {
    // Written anew from the versions' own names, then pruned by those (once: an index just
    // written from the folder that still reads as damaged is left to the next prune).
    if (Status s = rebuild(damage); !s) return std::unexpected(s.error());
    if (!mayRebuild) return removed;
    // Versions removed before the damage was met are gone from the folder, so the new index does
    // not list them and the two counts can be added.
    auto more = prune(false);
    if (!more) return more;
    removed += *more;
  } else if (at > 0) {
    // Keeps only the lines from at on. This replaces the file, so the appending descriptor is
    // opened again below.
    if (Status s = WriteFileAtomicAt(root.get(), path, std::string_view(*text).substr(at)); !s) {
      return std::unexpected(s.error());
    }
    if (Status s = openAppend(); !s) return std::unexpected(s.error());
  }
  // Done after all removals, once for each folder, since several versions often share one.
  for (const auto& f : folders) removeEmptyFolders(f);
  if (removed > 0 && damage.empty()) {
    Logf("Pruned {} version(s) older than {} day(s) from {}", removed, keepSeconds / 86400, dir);
  }
  return removed;
}

void CrashPointAfterVersion(const std::string& mapped) {
  static const char* const wanted = std::getenv("VORN_TEST_KILL_AFTER_VERSION");
  // An empty value must be ruled out, because every path ends with the empty string.
  if (wanted != nullptr && *wanted != '\0' && mapped.ends_with(wanted)) ::raise(SIGKILL);
}

}  // namespace vorn
