/*
 * Repeats a file event on a mirror tree. A source path loses its working directory prefix, the
 * rest is placed beneath the destination, and the matching copy, folder creation, removal or
 * rename is made there. Failures are both logged and returned, so a caller may ignore the status.
 * One silent mapping function serves the logging and the non-logging way to ask for a mirrored
 * path, which keeps the two in agreement.
 */
#include "local_mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "connectors/file_system_connector.h"
#include "platform/log.h"

namespace vorn {
namespace {

// Lexical cleaning: repeated separators collapsed, "." dropped, ".." applied to the element
// before it (and dropped at the root), no trailing separator; "" gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept is not cancelled by the next one. "/a/../../b" gives "/b", as the
      // second ".." is dropped at the root, while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose elements cancel out, such as "a/..", leaves nothing and becomes ".".
  return out.empty() ? "." : out;
}

// Joins the non-empty parts with one separator and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string processWorkingDirectory() {
  // Given a null buffer, getcwd allocates one of the needed size, which has to be freed here. A
  // failure gives an empty string.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

// createDestinationPath without its log lines.
std::string mapPath(const std::string& path, const std::string& dstPath, const std::string& cwd) {
  // With cwd "/srv" and destination "/mirror", "/srv/data/a.txt" leaves "/data/a.txt" and maps to
  // "/mirror/data/a.txt". A path that does not start with cwd is kept whole beneath the
  // destination.
  std::string rest = path.starts_with(cwd) ? path.substr(cwd.size()) : path;
  // Rooting the remainder keeps ".." elements from climbing out of the destination tree.
  if (!dstPath.empty()) rest = cleanPath("/" + rest);
  return joinPath(dstPath, rest);
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Status logError(Status st) {
  if (!st) LogLine(st.error().text);
  return st;
}

Status mirrorCopy(const std::string& path, const std::string& dstPath, const std::string& workDir) {
  return logError(CopyFile(path, createDestinationPath(path, dstPath, workDir)));
}

Status mirrorRename(const FileEvent& event, const std::string& dstPath,
                    const std::string& workDir) {
  Log("File Rename Detected:", event.Path);
  std::string oldPath = createDestinationPath(event.OldPath, dstPath, workDir);
  std::string newPath = createDestinationPath(event.Path, dstPath, workDir);
  return logError(RenameFile(oldPath, newPath));
}

}  // namespace

Status executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                  const std::string& workDir) {
  switch (event.Op) {
    case EventOp::Create: {
      Log("File Creation Detected:", event.Path);
      if (!event.Info.isDir) return mirrorCopy(event.Path, dstPath, workDir);
      std::string mapped = createDestinationPath(event.Path, dstPath, workDir);
      // When the mapped folder is the one the process runs in, it is there already and needs no
      // Mkdir.
      if (processWorkingDirectory() == mapped) return Ok();
      return logError(Mkdir(mapped, event.Info.mode));
    }
    case EventOp::Write: {
      Log("File Modification Detected:", event.Path);
      if (!event.Info.isDir) return mirrorCopy(event.Path, dstPath, workDir);
      // Called for its log lines only: a write event on a folder changes nothing in the mirror.
      createDestinationPath(event.Path, dstPath, workDir);
      return Ok();
    }
    case EventOp::Remove: {
      Log("File Deletion Detected:", event.Path);
      // The copy to remove is found through OldPath, so a removal event must carry it; Path is
      // only logged.
      return logError(RemoveFile(createDestinationPath(event.OldPath, dstPath, workDir)));
    }
    case EventOp::Rename:
      return mirrorRename(event, dstPath, workDir);
    // After "/srv/a" became "/srv/b", the mirror's "a" is already "b", so a move from "/srv/a/x"
    // finds no old copy and succeeds without doing anything. The check uses the silent mapping, so
    // a skipped move logs nothing.
    case EventOp::Move:
      // Entries beneath a renamed folder arrive as moves from a place the mirror has already
      // renamed away; those have nothing left to move.
      if (exists(mapPath(event.OldPath, dstPath, workDir))) {
        return mirrorRename(event, dstPath, workDir);
      }
      return Ok();
    // Permission changes alone are not carried over to the mirror.
    case EventOp::Chmod:
      return Ok();
  }
  return Ok();
}

std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd) {
  return mapPath(path, dstPath, cwd);
}

std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd) {
  Log("Current working directory:", cwd);
  Log("Destination path:", dstPath);
  Log("File path:", path);
  return mapPath(path, dstPath, cwd);
}

}  // namespace vorn
