/*
 * Hands the logger a temporary file and reads it back through the same descriptor. The file is
 * unlinked at once, so it goes away when the descriptor is closed.
 */
#include "log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/log.h"

namespace vorn::testing {

LogCapture::LogCapture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-log-XXXXXX").string();
  fd_ = mkstemp(tmpl.data());
  if (fd_ >= 0) {
    unlink(tmpl.c_str());
    SetLogFd(fd_);
  }
}

LogCapture::~LogCapture() {
  // The logger is moved off fd_ before the close, or it would keep a dead descriptor number.
  SetLogFd(STDERR_FILENO);
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  std::string text;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread leaves the file offset alone, so reading does not shift later writes.
    ssize_t n = pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  std::istringstream in(text);
  constexpr size_t kPrefix = sizeof("2026/12/16 09:30:00 ") - 1;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
  return lines;
}

void LogCapture::Clear() {
  if (fd_ < 0) return;
  // Truncating does not move the offset; without the seek, the next write would leave zero bytes
  // before it.
  if (ftruncate(fd_, 0) == 0) lseek(fd_, 0, SEEK_SET);
}

bool LogCapture::Has(const std::string& text) const {
  auto lines = Lines();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace vorn::testing
