#include "mirror/plain_mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "mirror/file_ops.h"
#include "base/log.h"
#include "base/paths.h"

namespace vorn {
namespace {

// Joins the non-empty parts with one separator and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string processWorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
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

std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd) {
  std::string rest = path.starts_with(cwd) ? path.substr(cwd.size()) : path;
  // Rooting the remainder keeps ".." elements from climbing out of the destination tree.
  if (!dstPath.empty()) rest = CleanPath("/" + rest);
  return joinPath(dstPath, rest);
}

Status executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                  const std::string& workDir) {
  switch (event.Op) {
    case EventOp::Create: {
      Log("File Creation Detected:", event.Path);
      if (!event.Info.isDir) return mirrorCopy(event.Path, dstPath, workDir);
      std::string mapped = createDestinationPath(event.Path, dstPath, workDir);
      if (processWorkingDirectory() == mapped) return Ok();
      return logError(Mkdir(mapped, event.Info.mode));
    }
    case EventOp::Write: {
      Log("File Modification Detected:", event.Path);
      if (!event.Info.isDir) return mirrorCopy(event.Path, dstPath, workDir);
      createDestinationPath(event.Path, dstPath, workDir);
      return Ok();
    }
    case EventOp::Remove: {
      Log("File Deletion Detected:", event.Path);
      return logError(RemoveFile(createDestinationPath(event.OldPath, dstPath, workDir)));
    }
    case EventOp::Rename:
      return mirrorRename(event, dstPath, workDir);
    case EventOp::Move:
      // Entries beneath a renamed folder arrive as moves from a place the mirror has already
      // renamed away; those have nothing left to move.
      if (exists(mirroredPath(event.OldPath, dstPath, workDir))) {
        return mirrorRename(event, dstPath, workDir);
      }
      return Ok();
    case EventOp::Chmod:
      return Ok();
  }
  return Ok();
}


std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd) {
  Log("Current working directory:", cwd);
  Log("Destination path:", dstPath);
  Log("File path:", path);
  return mirroredPath(path, dstPath, cwd);
}

}  // namespace vorn
