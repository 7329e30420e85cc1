// A file descriptor that is closed when its owner goes away. Not shared: one thread at a time
// uses a UniqueFd, like the descriptor it holds.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorn {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~UniqueFd() { Close(); }

  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close's errno (0 on success).
  int Close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc < 0 ? errno : 0;
  }

 private:
  int fd_;
};

}  // namespace vorn
