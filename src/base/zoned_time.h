// A wall-clock instant together with the UTC offset it is shown in, able to hold any time from
// year 1 to 9999 (the zero time, 1 January of year 1 UTC, means "no time"), and its RFC 3339
// and RFC 1123 text forms. Plain values and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

struct ZonedTime {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // The instant in the machine's local zone (its offset at that instant), or in UTC.
  static ZonedTime Local(std::chrono::system_clock::time_point t);
  static ZonedTime Utc(std::chrono::system_clock::time_point t);
  // The instant on the system clock, saturated to what it can hold.
  std::chrono::system_clock::time_point ToSystem() const;
  // Same instant, ignoring offsets.
  int Compare(const ZonedTime& other) const;
};

// "2026-12-16T09:30:00.5+01:00": fraction only when not zero (trailing zeros dropped), "Z" for a
// zero offset.
std::string FormatRfc3339(const ZonedTime& t);
// Strict RFC 3339 date-time with an optional 1-9 digit fraction.
Result<ZonedTime> ParseRfc3339(std::string_view text);
// "Wed, 16 Dec 2026 08:30:00 UTC": the instant in UTC.
std::string FormatRfc1123Utc(const ZonedTime& t);

}  // namespace vorn
