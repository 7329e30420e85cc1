#include "base/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <string_view>

#include "base/paths.h"

namespace vorn {
namespace {

// As the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// A folder the walk stands in or passed through, from "/" down.
struct Place {
  UniqueFd fd;  // O_PATH
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
};

struct Walked {
  std::vector<Place> dirs;  // "/" first; the last one holds the end
  UniqueFd end;             // O_PATH, set when the whole path resolved
  struct stat st {};        // the end's
  std::string endName;
  bool followed = false;  // a link was followed on the way
  struct stat link {};    // the first link followed
  std::string failedAt;   // the name a failed step could not open
  int err = 0;            // errno of a failed step
};

void pushParts(std::deque<std::string>& rest, std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// The link's target; empty with err set when it cannot be read.
std::string readLink(int linkFd, off_t size, int& err) {
  std::string target(static_cast<size_t>(size > 0 ? size + 1 : PATH_MAX), '\0');
  ssize_t n = ::readlinkat(linkFd, "", target.data(), target.size());
  if (n < 0) {
    err = errno;
    return {};
  }
  target.resize(static_cast<size_t>(n));
  if (target.empty()) err = ENOENT;
  return target;
}

// The walk ends at the folder it stands in (after "..", or a link to "/"): that folder becomes
// the end, its parent stays the last folder on the way.
void endAtFolder(Walked& w) {
  if (w.dirs.size() > 1) {
    w.end = std::move(w.dirs.back().fd);
    w.endName = std::move(w.dirs.back().name);
    w.dirs.pop_back();
  } else {
    w.end.Reset(::openat(w.dirs.back().fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!w.end.ok() || ::fstat(w.end.get(), &w.st) < 0) w.err = errno;
}

// Resolves path one component at a time from "/", reading each link met and walking its target
// in turn: nothing is followed implicitly, so what the walk ends at is what it judged.
Walked walk(const std::string& path) {
  Walked w;
  std::deque<std::string> rest;
  if (!path.starts_with('/')) {
    std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
    if (cwd) pushParts(rest, path);
    if (cwd) pushParts(rest, cwd.get());
  } else {
    pushParts(rest, path);
  }
  Place root;
  root.fd.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat rootSt {};
  if (!root.fd.ok() || ::fstat(root.fd.get(), &rootSt) < 0) {
    w.err = errno;
    return w;
  }
  root.dev = rootSt.st_dev;
  root.ino = rootSt.st_ino;
  w.dirs.push_back(std::move(root));
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (w.dirs.size() > 1) w.dirs.pop_back();
      if (rest.empty()) endAtFolder(w);
      continue;
    }
    UniqueFd fd(::openat(w.dirs.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) < 0) {
      w.err = errno;
      w.failedAt = name;
      return w;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!w.followed) w.link = st;
      w.followed = true;
      int err = ++links > kMaxLinks ? ELOOP : 0;
      std::string target = err != 0 ? std::string() : readLink(fd.get(), st.st_size, err);
      if (err != 0) {
        w.err = err;
        w.failedAt = name;
        return w;
      }
      if (target.starts_with('/')) w.dirs.resize(1);
      pushParts(rest, target);
      // A link to a folder on the way ("/", "..", "."): that folder is the end.
      if (rest.empty()) endAtFolder(w);
      continue;
    }
    if (rest.empty()) {
      w.end = std::move(fd);
      w.st = st;
      w.endName = std::move(name);
      return w;
    }
    if (!S_ISDIR(st.st_mode)) {
      w.err = ENOTDIR;
      w.failedAt = name;
      return w;
    }
    w.dirs.push_back(Place{std::move(fd), st.st_dev, st.st_ino, std::move(name)});
  }
  return w;
}

// Where the walk stands (or ended), as a path without links: for the reason of a refusal.
std::string placeText(const Walked& w) {
  std::string out = "/";
  for (size_t i = 1; i < w.dirs.size(); ++i) AppendComponent(out, w.dirs[i].name);
  const std::string& last = w.err != 0 ? w.failedAt : w.endName;
  if (!last.empty()) AppendComponent(out, last);
  return out;
}

// The walk stands beneath one of the scope's folders: one of the folders it passed through to
// get there, or the end itself, is a watched folder (compared by device and inode, so that a
// watched folder reached through its own link, or under another name, counts).
bool beneath(const Walked& w, const SourceScope& scope) {
  for (const auto& folder : scope.Folders()) {
    struct stat f {};
    if (::stat(folder.c_str(), &f) != 0) continue;
    for (const auto& d : w.dirs) {
      if (d.dev == f.st_dev && d.ino == f.st_ino) return true;
    }
    if (w.err == 0 && w.st.st_dev == f.st_dev && w.st.st_ino == f.st_ino) return true;
  }
  return false;
}

Result<SourceFile> resolve(const std::string& path, const SourceScope* scope, bool open) {
  Walked w = walk(path);
  SourceFile out;
  if (scope != nullptr && (w.err == 0 || w.followed) && !beneath(w, *scope)) {
    out.kind = SourceFile::Kind::kRefused;
    out.st = w.link;
    out.reason = w.followed ? "a symbolic link that leads out of the watched folders (to " +
                                  placeText(w) + ")"
                            : "not beneath any watched folder";
    return out;
  }
  if (w.err != 0) return std::unexpected(SysError("stat", path, w.err));
  out.st = w.st;
  if (!S_ISREG(w.st.st_mode)) return out;
  out.kind = SourceFile::Kind::kRegular;
  if (!open) return out;
  // Non-blocking, so that a named pipe swapped in since the walk cannot stall the caller; the
  // file opened must be the one the walk judged.
  out.fd.Reset(::openat(w.dirs.back().fd.get(), w.endName.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.fd.ok()) return std::unexpected(SysError("open", path, errno));
  struct stat now {};
  if (::fstat(out.fd.get(), &now) < 0) return std::unexpected(SysError("stat", path, errno));
  if (now.st_dev != w.st.st_dev || now.st_ino != w.st.st_ino) {
    return std::unexpected(SysError("open", path, EAGAIN));
  }
  out.st = now;
  return out;
}

}  // namespace

SourceScope::SourceScope(std::vector<std::string> fs) {
  for (auto& f : fs) folders.push_back(CleanPath(f));
}

Result<SourceFile> OpenSource(const std::string& path, const SourceScope* scope) {
  return resolve(path, scope, true);
}

Result<SourceFile> InspectSource(const std::string& path, const SourceScope* scope) {
  return resolve(path, scope, false);
}

std::string WhyNeverCopied(const std::string& path, const SourceScope* scope) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || S_ISREG(own.st_mode) || S_ISDIR(own.st_mode)) return "";
  const auto what = [](mode_t mode) -> std::string {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return S_ISDIR(mode) ? "a folder" : "";
  };
  if (!S_ISLNK(own.st_mode)) return what(own.st_mode);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  auto source = InspectSource(path, scope);
  if (source) {
    if (source->kind != SourceFile::Kind::kOther) return "";
    return "a symbolic link to " + what(source->st.st_mode) + " (" + target + ")";
  }
  if (source.error().sysErrno == ELOOP) return "a symbolic link that loops (to " + target + ")";
  if (source.error().Is(ErrorKind::kNotExist) || source.error().sysErrno == ENOTDIR) {
    return "a symbolic link to " + target + ", which does not exist";
  }
  return "";
}

}  // namespace vorn
