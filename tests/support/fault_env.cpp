/*
 * Changes limits, capabilities and mounts by system call and keeps in each object just enough
 * state to reverse the change. The constructor or Make applies it and records a flag or path once
 * it has taken hold, and the destructor goes by that record. The scoped classes and TmpfsMount
 * report failures as text in error_, while ReadOnlyBind returns false with errno left set.
 * TmpfsMount first enters a private mount namespace; ReadOnlyBind mounts in whatever namespace the
 * calling thread is in.
 */
#include "fault_env.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vorn::testing {
namespace {

size_t countEntries(const char* dir) {
  std::error_code ec;
  size_t n = 0;
  // With ec passed, a directory that cannot be read ends the loop instead of throwing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

constexpr int kOverrideCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool capsGet(__user_cap_data_struct (&data)[2]) {
  // Version 3 spreads the capability bits over two 32-bit structs, hence the array of two; pid 0
  // means the calling thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &hdr, data) == 0;
}

bool capsSet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Once per thread: a mount namespace of its own whose mounts do not propagate back.
std::string enterPrivateMounts() {
  // The lambda runs at the first call on a thread. Later calls return the stored text, a failure
  // included, without trying again; empty means success.
  thread_local std::string result = [] {
    if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)", errno);
    // Where / is a shared mount, the new namespace's copy stays linked to the original until it is
    // made private; MS_REC covers the mounts beneath it too.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return errnoText("mount --make-rprivate /", errno);
    return std::string();
  }();
  return result;
}

}  // namespace

// The directory iterator holds one descriptor of its own while it counts.
size_t OpenFdCount() { return countEntries("/proc/self/fd") - 1; }
size_t ThreadCount() { return countEntries("/proc/self/task"); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) {
    error_ = errnoText("getrlimit", errno);
    return;
  }
  // Ignored before the limit drops, so no write can meet the new limit while the default action,
  // ending the process, still applies.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction_);
  rlimit lim = old_;
  // The hard limit stays as it was, so raising the soft one again needs no privilege.
  lim.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
    error_ = errnoText("setrlimit", errno);
    ::sigaction(SIGXFSZ, &oldAction_, nullptr);
    return;
  }
  set_ = true;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  if (!set_) return;
  ::setrlimit(RLIMIT_FSIZE, &old_);
  ::sigaction(SIGXFSZ, &oldAction_, nullptr);
}

ScopedNoPermissionOverride::ScopedNoPermissionOverride() {
  if (::geteuid() != 0) return;
  __user_cap_data_struct data[2]{};
  if (!capsGet(data)) {
    error_ = errnoText("capget", errno);
    return;
  }
  // The three numbers are 1, 2 and 3, so bits 2, 4 and 8 of data[0] are cleared. The permitted set
  // is left alone, which lets the destructor raise them again.
  for (int cap : kOverrideCaps) data[cap / 32].effective &= ~(1u << (cap % 32));
  if (!capsSet(data)) {
    error_ = errnoText("capset", errno);
    return;
  }
  dropped_ = true;
}

ScopedNoPermissionOverride::~ScopedNoPermissionOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!capsGet(data)) return;
  for (int cap : kOverrideCaps) {
    // An effective bit outside the permitted set would make the whole capset call fail, so only
    // permitted ones are raised.
    data[cap / 32].effective |= data[cap / 32].permitted & (1u << (cap % 32));
  }
  capsSet(data);
}

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir), size_(size) {
  error_ = enterPrivateMounts();
  if (!error_.empty()) return;
  std::string opts = "size=" + size_ + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    error_ = errnoText("mount -t tmpfs", errno);
    return;
  }
  mounted_ = true;
}

ReadOnlyBind::~ReadOnlyBind() {
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool ReadOnlyBind::Make(const std::string& dir) {
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  // Recorded between the two mounts: if the read-only step fails, the bind already exists and the
  // destructor must detach it.
  dir_ = dir;
  // The first bind call ignores MS_RDONLY, so read-only takes a remount; MS_BIND limits that to
  // this mount, not the file system beneath.
  return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool ReadOnlyBind::Undo() {
  // Without MNT_DETACH this fails while the mount is in use; dir_ is then kept for the destructor.
  if (::umount2(dir_.c_str(), 0) != 0) return false;
  dir_.clear();
  return true;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::SetReadOnly(bool readOnly) {
  std::string opts = "size=" + size_;
  // A remount replaces the flags, so nosuid and nodev must be given again or they would be lost.
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, opts.c_str()) != 0) {
    error_ = errnoText("mount -o remount", errno);
    return false;
  }
  return true;
}

}  // namespace vorn::testing
