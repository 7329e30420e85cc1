/*
 * Sends log output to an anonymous in-memory file and rereads it from the start on each query.
 */
#include "log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/log.h"

namespace vorn::testing {

LogCapture::LogCapture() {
  fd_ = memfd_create("log_capture", MFD_CLOEXEC);
  if (fd_ >= 0) SetLogFd(fd_);
}

LogCapture::~LogCapture() {
  // Comes before the close so the logger isn't left with a closed descriptor.
  SetLogFd(STDERR_FILENO);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::string all;
  char buf[4096];
  off_t off = 0;
  // pread leaves the shared file position alone.
  for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) all.append(buf, n);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is left out.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = all.substr(start, nl - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

// Without the rewind, a write at the old offset would leave a gap of zero bytes.
void LogCapture::Clear() {
  if (fd_ < 0) return;
  (void)::ftruncate(fd_, 0);
  ::lseek(fd_, 0, SEEK_SET);
}

bool LogCapture::Has(const std::string& text) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace vorn::testing
