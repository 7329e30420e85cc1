// The power-cut test file system (power_cut_fs/power_cut_fs.cpp, which says what it models) as a
// test drives it: mounts backing folders, cuts the power at a chosen moment or at the N-th
// operation of a kind, and brings the volumes back with what was durable. One object per test,
// used from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn::testing {

class PowerCutFs {
 public:
  struct Volume {
    std::string name;
    std::filesystem::path backing, mount;  // both created when missing
  };

  // Empty when the file system can be mounted here; else why not (not built without libfuse3,
  // no /dev/fuse), for a GTEST_SKIP.
  static std::string Unavailable();

  PowerCutFs() = default;
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;
  ~PowerCutFs();  // unmounts

  // Mounts every volume; control names the control socket. Empty, or why the mount failed.
  std::string Mount(const std::vector<Volume>& volumes, const std::filesystem::path& control);
  // Unmounts (a mounted object only); what was not durable stays in the backing folders.
  void Unmount();

  // One request of the control protocol, its answer line ("error: ..." when it was refused).
  std::string Request(const std::string& line) const;
  // The n-th next operation of kind (on one volume, or on any; on the file or folder path of
  // the volume, or on any) cuts the power.
  void Arm(const std::string& kind, uint64_t n, const std::string& volume = "",
           const std::string& path = "") const;
  void CutNow() const;
  // Where the cut came ("KIND VOLUME PATH"), or empty when none came within limit.
  std::string WaitCut(std::chrono::milliseconds limit) const;
  // After a cut (and after the process that was held there is killed): the held operations
  // fail, then the volumes serve their durable state. Until Release the volume the cut came on
  // answers nothing, reads included: each volume serves one request at a time.
  void Release() const;
  void Restore() const;
  // Operations by kind so far ("op": all of them).
  std::map<std::string, uint64_t> Counts() const;
  // Makes changes on a volume (on one of its files) fail with err: writes and creations for
  // ENOSPC, every change but a flush for any other (0: no more).
  void Fail(const std::string& volume, int err, const std::string& path = "") const;

  // The environment a process under test needs so that its syncfs(2) and sync(2) reach the file
  // system (which the kernel does not tell them).
  std::vector<std::string> Env() const;

 private:
  std::filesystem::path control;
  std::vector<Volume> volumes;
  pid_t pid = -1;
  std::string errPath;
};

}  // namespace vorn::testing
