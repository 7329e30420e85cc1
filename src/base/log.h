// The one process-wide logger. Lines start with the local date and time
// ("2026/12/16 09:30:00 ") and are written whole, with one write, under a lock, so any thread
// may log at any time. It writes to standard error until SetLogFd points it elsewhere; that
// switch happens once, at start-up, before other threads exist.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

void SetLogFd(int fd);

// A moment in the log's own local "YYYY/MM/DD hh:mm:ss" form, for lines and reports that name
// a time (a hold's start, a next try).
std::string LocalClockText(int64_t unixSeconds);

// Writes one line with the prefix; a newline is added when the text has none.
void LogLine(std::string_view text);

// Format-style: Logf("Loaded {} bucket mapping(s)", n).
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Print-style: the operands joined by single spaces, as in Log("File path:", path).
template <class... Args>
void Log(Args&&... args) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", std::forward<Args>(args))), ...);
  LogLine(line);
}

// Writes the line, then ends the process at once with status 1: no static destructors run
// and no other thread is waited for.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Flushes standard output and error, then ends the process with the status at once, like a
// fatal line does (detached upload threads may still be running).
[[noreturn]] void ExitNow(int status);

// Writes text to a file descriptor in full (retrying short writes); used for the few notices
// that bypass the logger.
void WriteAll(int fd, std::string_view text);

}  // namespace vorn
