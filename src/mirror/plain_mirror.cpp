/*
 * Repeats one watched change in the destination tree with plain file operations and log lines. An
 * event is dispatched on its operation, its paths are mapped under the destination, and the
 * file_ops call gets that destination as its root. Results of copies, new folders and renames pass
 * through one helper that updates the process-wide delivery board and logs failures. The mapping
 * and the refusal check are visible outside this unit.
 */
#include "mirror/plain_mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "delivery/delivery_board.h"
#include "mirror/file_ops.h"

namespace vorn {
namespace {

// Joins the non-empty parts with one separator and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b) {
  // Without this case two empty parts would go to CleanPath, whose result for an empty path need
  // not be empty.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string processWorkingDirectory() {
  // With a null buffer getcwd allocates the result itself, so it is freed here once copied. A
  // failure gives an empty string.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

// A stat that yields no value counts as absent, whatever the cause, and a Move then does nothing.
bool exists(const std::string& path, const std::string& dstPath) {
  return MirrorStat(path, dstPath).has_value();
}

// Logs an error (a refusal once, through the board) and returns it.
Status logError(const std::string& path, Status st) {
  // NoteRefusal runs on success too, since that is what clears an earlier refusal of path. When it
  // returns true the refusal has been dealt with, so the error is not logged a second time.
  if (!NoteRefusal(path, st) && !st) LogLine(st.error().text);
  return st;
}

Status mirrorCopy(const std::string& path, const std::string& dstPath, const std::string& workDir,
                  const SourceScope* sources) {
  return logError(path, CopyFile(path, createDestinationPath(path, dstPath, workDir),
                                 CopyOptions{.root = dstPath, .sources = sources}));
}

Status mirrorRename(const FileEvent& event, const std::string& dstPath,
                    const std::string& workDir) {
  Log("File Rename Detected:", event.Path);
  std::string oldPath = createDestinationPath(event.OldPath, dstPath, workDir);
  std::string newPath = createDestinationPath(event.Path, dstPath, workDir);
  // The result below is noted under the new path only, so an entry for the old one would otherwise
  // stay on the board.
  DeliveryBoard::Process().Forget(event.OldPath);
  return logError(event.Path, RenameFile(oldPath, newPath, dstPath));
}

}  // namespace

std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd) {
  // With cwd "/w" and dstPath "/d", "/w/a/../../b" leaves "/a/../../b", which cleans to "/b" once
  // rooted and gives "/d/b". The path "/w" itself maps to "/d". With an empty dstPath the
  // remainder is not rooted.
  std::string rest = path.starts_with(cwd) ? path.substr(cwd.size()) : path;
  // Rooting the remainder keeps ".." elements from climbing out of the destination tree.
  if (!dstPath.empty()) rest = CleanPath("/" + rest);
  return joinPath(dstPath, rest);
}

bool NoteRefusal(const std::string& path, const Status& st) {
  if (st) {
    DeliveryBoard::Process().Forget(path);
    return false;
  }
  // Other failures leave the board as it was and return false, so the caller logs them.
  if (!st.error().Is(ErrorKind::kRefused)) return false;
  if (DeliveryBoard::Process().Refuse(path, st.error().text)) {
    Logf("Not copied: {}: {}", path, st.error().text);
  }
  return true;
}

Status executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                  const std::string& workDir, const SourceScope* sources) {
  switch (event.Op) {
    case EventOp::Create: {
      Log("File Creation Detected:", event.Path);
      if (!event.Info.IsDir()) return mirrorCopy(event.Path, dstPath, workDir, sources);
      std::string mapped = createDestinationPath(event.Path, dstPath, workDir);
      // This returns before logError, so neither the log nor the board is touched.
      if (processWorkingDirectory() == mapped) return Ok();
      return logError(event.Path, Mkdir(mapped, event.Info.mode, dstPath));
    }
    case EventOp::Write: {
      Log("File Modification Detected:", event.Path);
      if (!event.Info.IsDir()) return mirrorCopy(event.Path, dstPath, workDir, sources);
      // Called for its three log lines alone; a changed folder needs no operation here.
      createDestinationPath(event.Path, dstPath, workDir);
      return Ok();
    }
    case EventOp::Remove: {
      Log("File Deletion Detected:", event.Path);
      DeliveryBoard::Process().Forget(event.Path);
      Status st = RemoveFile(createDestinationPath(event.OldPath, dstPath, workDir), dstPath);
      if (!st) LogLine(st.error().text);
      return st;
    }
    case EventOp::Rename:
      return mirrorRename(event, dstPath, workDir);
    // The check maps with mirroredPath, which is silent, so a move with nothing left to do logs
    // nothing. mirrorRename maps both paths again with their log lines.
    case EventOp::Move:
      // Entries beneath a renamed folder arrive as moves from a place the mirror has already
      // renamed away; those have nothing left to move.
      if (exists(mirroredPath(event.OldPath, dstPath, workDir), dstPath)) {
        return mirrorRename(event, dstPath, workDir);
      }
      return Ok();
    // Mode changes are not repeated by this function.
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
