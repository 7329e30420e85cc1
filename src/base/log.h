// The one process-wide logger. Lines start with the local date and time
// ("2026/12/16 09:30:00 ") and are written whole, with one write, under a lock, so any thread
// may log at any time. It writes to standard error until SetLogFd points it elsewhere; that
// switch happens once, at start-up, before other threads exist.
//
// What a line quotes is untrusted (file names, server answers, error texts that carry them), so
// every value put into a line has its control characters escaped (EscapeControls): a name with a
// line feed stays on its line instead of writing a forged one. The fixed text of a format is
// written as it is.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/format.h"

namespace vorn {

void SetLogFd(int fd);

// A moment in the log's own local "YYYY/MM/DD hh:mm:ss" form, for lines and reports that name
// a time (a hold's start, a next try).
std::string LocalClockText(int64_t unixSeconds);

namespace log_detail {

// A value for a log line: formatted as it would be, then with its control characters escaped.
template <class T>
struct Escaped {
  const T& value;
};

// Numbers and booleans cannot hold a control character and keep their format specs; every
// other value (strings, errors, single characters) is escaped.
template <class T>
auto Value(const T& v) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return v;
  } else {
    return Escaped<T>{v};
  }
}

// Writes a line whose values are escaped already; a newline is added when it has none.
void WriteLine(std::string_view line);

}  // namespace log_detail

// The text of f with its values escaped as in a log line: for the messages that bypass the
// logger (one-shot commands) and quote a path or a server's answer.
template <class... Args>
std::string FormatEscaped(fmt::format_string<Args...> f, const Args&... args) {
  return fmt::format(fmt::runtime(fmt::string_view(f)), log_detail::Value(args)...);
}

// Writes text as one line with the prefix, its control characters escaped; a newline is added
// when the text has none (one that ends it is kept as the line's end).
void LogLine(std::string_view text);

// Format-style: Logf("Loaded {} bucket mapping(s)", n).
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  log_detail::WriteLine(fmt::format(fmt::runtime(fmt::string_view(f)), log_detail::Value(args)...));
}

// Print-style: the operands joined by single spaces, as in Log("File path:", path).
template <class... Args>
void Log(Args&&... args) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += fmt::format("{}", log_detail::Value(args))), ...);
  log_detail::WriteLine(line);
}

// Flushes standard output and error, then ends the process with the status at once, like a
// fatal line does (detached upload threads may still be running).
[[noreturn]] void ExitNow(int status);

// Writes the line (escaped as LogLine does), then ends the process at once with status 1: no
// static destructors run and no other thread is waited for.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  log_detail::WriteLine(fmt::format(fmt::runtime(fmt::string_view(f)), log_detail::Value(args)...));
  ExitNow(1);
}

// Writes text to a file descriptor in full (retrying short writes); used for the few notices
// that bypass the logger.
void WriteAll(int fd, std::string_view text);

}  // namespace vorn

template <class T>
struct fmt::formatter<vorn::log_detail::Escaped<T>> : fmt::formatter<std::string_view> {
  auto format(const vorn::log_detail::Escaped<T>& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        vorn::EscapeControls(fmt::format("{}", e.value)), ctx);
  }
};
