// The plain local file operations with which the local mirror repeats a change inside the
// destination folder: copy a file, remove a path with everything beneath it, rename a path and
// create one folder. Free functions without state; the service calls them from the event loop
// only, one at a time, and they take no locks. CopyFile writes its own log lines and RemoveFile
// one line on standard output; every other problem is returned, never logged.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flush.h"  // SetFileSyncForTesting, for the copy's tests

namespace vorn {

// An entry's mode as a text of type letters and permission characters: -rw-r--r--,
// drwxr-xr-x, Dcrw-rw-rw-. `mode` is a st_mode word.
std::string ModeText(mode_t mode);

struct CopyOptions {
  // The copy takes the source's modification time, so a later start can tell it is current.
  bool keepTime = false;
  // The copy takes the source's permission, setuid, setgid and sticky bits, whether new or
  // replacing an older copy.
  bool keepMode = false;
};

// Copies the regular file src (symbolic links followed) to dst and flushes it to stable
// storage. A source that is not a regular file copies nothing and succeeds. The copy replaces
// dst in one step, so readers see the old file or the whole new one; an existing dst keeps
// its permission bits (and its owner when running as root).
Status CopyFile(const std::string& src, const std::string& dst, const CopyOptions& options = {});

// The byte copy behind CopyFile, without its checks: writes src into a fresh file beside dst,
// flushes it and renames it over dst. On failure dst is as it was and nothing is left behind.
Status copyFileContents(const std::string& src, const std::string& dst,
                        const CopyOptions& options = {});

struct PreparedCopy;

// Many copies with the guarantees of CopyFile for each, for less than one flush each: Add
// checks, logs and writes each new file beside its destination; Commit flushes every file
// system written to once, then renames each new file into place and flushes each folder once.
// Until Commit nothing is replaced; a batch dropped uncommitted leaves nothing behind. Each
// copy holds two descriptors until Commit: keep batches to a few hundred.
class CopyBatch {
 public:
  explicit CopyBatch(CopyOptions options = {});
  ~CopyBatch();
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  // CopyFile up to the flush. An error here is the copy's final result; nothing is added.
  Status Add(const std::string& src, const std::string& dst);
  // One result per copy added since the last Commit, in the order added.
  std::vector<Status> Commit();
  size_t Size() const { return copies.size(); }

 private:
  CopyOptions options;
  std::vector<std::unique_ptr<PreparedCopy>> copies;
};

// Removes dst and everything beneath it; symbolic links are removed, never followed. A folder
// (after following a link) is announced with one line on standard output.
Status RemoveFile(const std::string& dst);

// Renames oldPath to newPath in one step. An existing file at newPath is replaced; an existing
// folder there makes the rename fail.
Status RenameFile(const std::string& oldPath, const std::string& newPath);

// Creates the single folder dirPath with the permission, setuid, setgid and sticky bits of
// perms, reduced by the process's file-creation mask.
Status Mkdir(const std::string& dirPath, mode_t perms);

// Gives path (links followed) the permission, setuid, setgid and sticky bits of mode, exactly:
// the file-creation mask plays no part.
Status ChangeMode(const std::string& path, mode_t mode);

// Flushes the folder dir itself (its entries: a creation, rename or removal inside it) to stable
// storage.
Status SyncFolder(const std::string& dir);

}  // namespace vorn
