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

std::string LocalClockText(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  const size_t n = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(text, n);
}

void log_detail::WriteLine(std::string_view text) {
  std::string line = LocalClockText(time(nullptr));
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  MutexLock lock(logMu);
  WriteAll(logFd, line);
}

void LogLine(std::string_view text) {
  // A newline that ends the text ends the line; any other is part of the value.
  if (text.ends_with('\n')) text.remove_suffix(1);
  log_detail::WriteLine(EscapeControls(text));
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
