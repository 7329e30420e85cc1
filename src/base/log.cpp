#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/file_io.h"
#include "base/mutex.h"

namespace vorn {
namespace {

// Never destroyed: threads may log while the process is ending.
Mutex& logMu = *new Mutex;
int logFd GUARDED_BY(logMu) = STDERR_FILENO;

}  // namespace

void SetLogFd(int fd) {
  MutexLock lock(logMu);
  logFd = fd;
}

void WriteAll(int fd, std::string_view text) {
  // A log line that cannot be written has nowhere to be reported.
  (void)WriteAllTo(fd, text, "log");
}

void LogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  MutexLock lock(logMu);
  WriteAll(logFd, line);
}

void FatalLine(std::string_view text) {
  LogLine(text);
  ExitNow(1);
}

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace vorn
