// The plain local file operations with which the local mirror repeats a change inside the
// destination folder: copy a file, remove a path with everything beneath it, rename a path and
// create one folder. Free functions without state; the service calls them from the event loop
// only, one at a time, and they take no locks. CopyFile writes its own log lines and RemoveFile
// one line on standard output; every other problem is returned, never logged.
//
// Given the mirror folder (root), an operation never passes through a symbolic link below it:
// the root is opened as configured (its own link followed: the operator's choice) and each
// further folder with O_NOFOLLOW, the last step done with the *at() calls; a link met on the
// way is an error for that entry. So paths longer than the kernel takes whole (PATH_MAX) work
// too. Without a root, the folder that holds the path is opened as named.
//
// Mirror disks with restricted names (vfat, exFAT: no ":", "?", "*", control characters, and on
// vfat and the kernel's exFAT no trailing dot or space) or sizes (4 GiB - 1 on vfat) refuse
// such entries with ErrorKind::kRefused and a reason; on disks that fold case, a case-only
// rename keeps the entry and a removal removes only an entry spelled exactly as named.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flush.h"  // SetFileSyncForTesting, for the copy's tests
#include "base/source_file.h"
#include "base/unique_fd.h"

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
  // The mirror folder dst lies in (see above); empty: dst's folder is opened as named.
  std::string root = {};
  // The watched folders a source's links may lead into; null: links are followed anywhere.
  const SourceScope* sources = nullptr;
};

// Copies the regular file src to dst and flushes it to stable storage. A source link is followed
// as OpenSource says: one that leads out of options.sources is refused (kRefused). A source that
// is not a regular file copies nothing and succeeds. The copy replaces dst in one step, so
// readers see the old file or the whole new one; an existing dst keeps its permission bits (and
// its owner when running as root). A symbolic link at dst is replaced by the copy, never
// written through.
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

// Removes dst and everything beneath it; symbolic links are removed, never followed (a link at
// dst is removed itself). A folder (after following a link) is announced with one line on
// standard output. On a disk that folds case, a name that only matches another spelling is not
// there ("stat <dst>: no such file or directory").
Status RemoveFile(const std::string& dst, const std::string& root = {});

// Renames oldPath to newPath in one step. An existing file at newPath is replaced; an existing
// folder there makes the rename fail. On a disk that folds case, a rename to another spelling of
// the same name (a.txt to A.txt) renames the entry, through a temporary name where needed.
Status RenameFile(const std::string& oldPath, const std::string& newPath,
                  const std::string& root = {});

// Creates the single folder dirPath with the permission, setuid, setgid and sticky bits of
// perms, reduced by the process's file-creation mask.
Status Mkdir(const std::string& dirPath, mode_t perms, const std::string& root = {});

// Puts a symbolic link with the text target at dst, replacing a file or link there in one step
// (made under a hidden name beside it, then renamed over it); a link there with that text
// already is left as it is. The folder is not flushed. A mirror disk that holds no links refuses
// it (ErrorKind::kRefused).
Status MakeLink(const std::string& target, const std::string& dst, const std::string& root = {});

// Gives path the permission, setuid, setgid and sticky bits of mode, exactly: the file-creation
// mask plays no part. A symbolic link at path is an error (its target is not changed).
Status ChangeMode(const std::string& path, mode_t mode, const std::string& root = {});

// Flushes the folder dir itself (its entries: a creation, rename or removal inside it) to stable
// storage.
Status SyncFolder(const std::string& dir, const std::string& root = {});

// Removes from the mirror folder dir the hidden temporary files (".<name>.<16 hex digits>~",
// files and links only) that copies of the given names left when they were cut short: a power
// cut can keep such a name and lose the rename that followed it. Returns how many went.
Result<size_t> RemoveTemporaryNames(const std::string& dir, const std::set<std::string>& names,
                                    const std::string& root = {});

// The lstat of a mirror path, reached as the operations reach it ("stat <path>: <reason>"; a
// link on the way is an error too). The root itself is looked at through its own link.
Result<struct stat> MirrorStat(const std::string& path, const std::string& root = {});

// The two paths differ at most in the case of ASCII letters: on a disk that folds case they may
// name one entry.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// The folder that holds a mirror path, opened for reading as the operations reach it (no link
// below root followed), and the path's last name in it. Errors read "<op> <path>: <reason>".
struct MirrorPlace {
  UniqueFd dir;
  std::string name;
};
Result<MirrorPlace> OpenMirrorPlace(const std::string& path, const std::string& root,
                                    std::string_view op);

// The mirror's regular file at dst has src's size and modification time, as far as the mirror's
// disk keeps times (2 s on vfat, 10 ms on exFAT, whole seconds on FUSE file systems, which may
// be either): a copy that kept the source's time is recognised there too.
bool CopyIsCurrent(const struct stat& src, const std::string& dst, const std::string& root = {});

}  // namespace vorn
