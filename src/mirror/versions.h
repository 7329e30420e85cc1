// The versions folder ("versionsDir"): what a removal, a newer copy, a change of type or a rename
// onto it would destroy in the mirror is moved there first (by rename, on the same file system),
// at its path relative to the mirror's root, with the UTC time it was replaced in its name; an
// index of the versions in the order they were made lets the hourly prune read only its head.
// Used by the local mirror on the event loop thread only; the naming functions are free and
// safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vorn {

// The name a version of name gets when it was replaced at unixSeconds (UTC): the time goes
// before the extension, after a "~": report.txt gives report~20261217-101500.txt, README gives
// README~20261217-101500, .bashrc (a leading dot starts no extension) .bashrc~20261217-101500,
// a.tar.gz a.tar~20261217-101500.gz. A second version of the same name in the same second takes
// a counter after the time: n of 2 or more gives report~20261217-101500-2.txt.
std::string VersionName(std::string_view name, int64_t unixSeconds, int n = 1);

struct VersionNameParts {
  std::string original;  // the name the version was kept of
  int64_t time = 0;      // when it was replaced, Unix seconds
  int n = 1;             // the counter, 1 when there is none
};
// VersionName read back; none for a name that is no version name.
std::optional<VersionNameParts> ParseVersionName(std::string_view name);

// The UTC time as versions are named: 20261217-101500.
std::string VersionTimeText(int64_t unixSeconds);

class VersionStore {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  // The index's file name at the versions folder's root (no version is ever named so: a version
  // of a file of that name carries a time).
  static constexpr std::string_view kIndexName = ".versions-index";

  // versionsDir and mirrorRoot lie on one file system (checked at start). keepDays > 0. clock
  // unset: the system's clock.
  VersionStore(std::string versionsDir, std::string mirrorRoot, int64_t keepDays, Clock clock = {});
  ~VersionStore();
  VersionStore(const VersionStore&) = delete;
  VersionStore& operator=(const VersionStore&) = delete;

  // Opens the versions folder and its index; an index that is missing or damaged is written
  // anew from one walk of the folder (a damaged one with a warning).
  Status Open();

  // Moves what the mirror holds at mapped into the versions folder: a file or link itself, a
  // folder's files and links each at its own path (the folders are left for the removal); each
  // destination folder and the mirror folders they left are flushed, and each version gets its
  // index line. Nothing at mapped: nothing to do.
  Status Keep(const std::string& mapped);

  // Removes the versions older than keepDays: reads the index from its head and stops at the
  // first that is not old. A version is removed only when its own name says it is old too, so a
  // damaged index never removes a young one (it is written anew from a walk instead). Returns
  // how many were removed.
  Result<size_t> Prune();

  const std::string& Dir() const { return dir; }

 private:
  int64_t now() const;
  Result<size_t> prune(bool mayRebuild);
  Status rebuild(const std::string& why);
  Status openAppend();
  // Appends a version's line; flush: its data is flushed too. A failure is noted (noteIndex),
  // never returned: the version is kept all the same.
  Status append(int64_t time, const std::string& rel, bool flush);
  Status flushIndex();
  Status noteIndex(const Status& st);
  Result<UniqueFd> versionFolder(const std::string& relDir, bool create);
  // flushNow: the versions' folder, the index and the mirror folder fromDir are flushed here
  // (else by the caller, once for all of a folder's files).
  Status keepOne(int fromDir, const std::string& name, const std::string& rel, int64_t time,
                 bool flushNow);
  Status keepTree(int dirFd, const std::string& rel, int64_t time);
  void removeEmptyFolders(std::string relDir);

  const std::string dir, mirrorRoot;
  const int64_t keepSeconds;
  const Clock clock;
  UniqueFd root;           // the versions folder
  UniqueFd index;          // the index, open for appending
  bool indexLost = false;  // a line could not be written: the next prune walks again
};

// Fault injection for the tests, and nothing else: with VORN_TEST_KILL_AFTER_VERSION set, the
// process kills itself (SIGKILL) when a version of a mirror path ending in its value has been
// kept and the entry that replaces it is not yet in place.
void CrashPointAfterVersion(const std::string& mapped);

}  // namespace vorn
