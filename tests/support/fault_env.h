// Environment faults for tests: counting the process's open descriptors and threads, a file
// size limit, a thread that loses root's right to ignore permissions, and small tmpfs mounts
// in a mount namespace of the test's own. Everything here acts on the calling thread or the
// whole process as stated; use it from the test's main thread. Helpers that need a privilege
// the environment lacks report why, so the test can skip.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <string>

namespace vorn::testing {

// Entries of /proc/self/fd and /proc/self/task.
size_t OpenFdCount();
size_t ThreadCount();

// Lowers the process's soft file size limit (writes past it fail with "file too large"
// instead of raising SIGXFSZ, which is ignored meanwhile); restores both on destruction.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  const std::string& error() const { return error_; }  // empty when the limit is in place

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
  bool set_ = false;
  std::string error_;
};

// Drops the capabilities that let root write where permissions forbid (DAC override, DAC
// read-search, file owner) from the calling thread's effective set, so a folder without write
// permission refuses root too; restores them on destruction. A no-op for other users.
class ScopedNoPermissionOverride {
 public:
  ScopedNoPermissionOverride();
  ~ScopedNoPermissionOverride();
  ScopedNoPermissionOverride(const ScopedNoPermissionOverride&) = delete;
  ScopedNoPermissionOverride& operator=(const ScopedNoPermissionOverride&) = delete;
  const std::string& error() const { return error_; }

 private:
  bool dropped_ = false;
  std::string error_;
};

// A tmpfs of `size` (mount's syntax: "1m") mounted on an existing folder, seen only by the
// calling thread: the first mount moves that thread into a private mount namespace, so a
// crashed test leaves no mount behind. Unmounted on destruction.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& error() const { return error_; }  // empty when mounted

  // Remounts read-only or writable again; false (with error()) on failure.
  bool SetReadOnly(bool readOnly);

 private:
  std::string dir_, size_;
  bool mounted_ = false;
  std::string error_;
};

// A folder made read-only for every process by a read-only bind mount of itself, as a disk
// remounted read-only would be; undone by Undo() or, detached, on destruction.
class ReadOnlyBind {
 public:
  ReadOnlyBind() = default;
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  // False, with errno set, when mounting is refused.
  bool Make(const std::string& dir);
  // False, with errno set, when the unmount failed.
  bool Undo();

 private:
  std::string dir_;
};

}  // namespace vorn::testing
