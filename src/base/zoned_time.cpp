/*
 * Converts between system clock times, calendar fields and RFC 3339 or RFC 1123 text. An instant
 * is kept as whole Unix seconds plus nanoseconds counted forward from them, with the UTC offset
 * beside it, so the offset changes only how a time is shown. Formatting goes through fieldsOf and
 * civilFromDays; parsing checks the fields and goes back through daysFromCivil. Divisions that may
 * meet times before 1970 round down, not toward zero.
 */
#include "base/zoned_time.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace vorn {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0, 1 February gives (153 * 11 + 2) / 5 = 337.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01, era 4 and day 135080 within it add up to
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365: day 1460, a 29 February, gives 1459 / 365 = 3,
  // still the fourth year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February belong to the next calendar year.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Rounds toward minus infinity: -1 second falls on day -1, leaving 86399 seconds into that day,
// where plain division would give day 0 and a negative rest.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  Civil date;
  unsigned hour, minute, second;
  unsigned weekday;  // 0 = Sunday
};

Fields fieldsOf(int64_t localSeconds) {
  int64_t days = floorDiv(localSeconds, 86400);
  int64_t rest = localSeconds - days * 86400;
  // Adding 11 (Thursday's 4 plus 7) keeps the weekday from going negative: day 0 gives 4, day -1
  // gives 3.
  Fields f{civilFromDays(days), static_cast<unsigned>(rest / 3600),
           static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60),
           static_cast<unsigned>(((days % 7) + 11) % 7)};  // 1970-01-01 was a Thursday
  return f;
}

ZonedTime fromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ZonedTime z;
  z.unixSeconds = floorDiv(ns, 1'000'000'000);
  // Stays within 0 to 999999999 before 1970 too: -1 ns becomes second -1 and 999999999 ns.
  z.nanos = static_cast<int32_t>(ns - z.unixSeconds * 1'000'000'000);
  return z;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

ZonedTime ZonedTime::Utc(std::chrono::system_clock::time_point t) { return fromSystem(t); }

ZonedTime ZonedTime::Local(std::chrono::system_clock::time_point t) {
  ZonedTime z = fromSystem(t);
  time_t secs = static_cast<time_t>(z.unixSeconds);
  struct tm tm {};
  // The offset in force at this very instant, so daylight saving time is included.
  if (localtime_r(&secs, &tm) != nullptr) z.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return z;
}

std::chrono::system_clock::time_point ZonedTime::ToSystem() const {
  using std::chrono::nanoseconds;
  // One second short of the int64_t nanosecond range, so adding nanos below cannot overflow; times
  // beyond it are clamped to the clock's ends.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unixSeconds > kMaxSeconds) return std::chrono::system_clock::time_point::max();
  if (unixSeconds < -kMaxSeconds) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(unixSeconds * 1'000'000'000 + nanos)));
}

// Ignores the offset: 12:00+02:00 and 10:00Z compare equal.
int ZonedTime::Compare(const ZonedTime& o) const {
  if (unixSeconds != o.unixSeconds) return unixSeconds < o.unixSeconds ? -1 : 1;
  if (nanos != o.nanos) return nanos < o.nanos ? -1 : 1;
  return 0;
}

std::string FormatRfc3339(const ZonedTime& t) {
  Fields f = fieldsOf(t.unixSeconds + t.offsetSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.date.year, f.date.month,
                                f.date.day, f.hour, f.minute, f.second);
  // The fraction is non-zero here, so stripping zeros stops at a digit: 500000000 gives ".5".
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    // The sign is split off first, so -5400 prints as "-01:30" without a minus in each part.
    int32_t off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<ZonedTime> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail("cannot parse {} as an RFC 3339 time", Quote(s)); };
  size_t pos = 0;
  // Reads exactly n digits and moves pos only on success. The checks below stop at the first
  // failure, before an unset field is read.
  auto digits = [&](size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second))
    return bad();
  // The month is checked before daysIn uses it as an index. A leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59)
    return bad();
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused, not cut off. Each digit adds its place value: ".25" gives
      // 200000000 + 50000000.
      if (pos - start >= 9) return bad();
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!digits(2, oh) || !literal(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  ZonedTime z;
  // The fields are local time, so the offset is subtracted: 12:00+02:00 is stored as 10:00 UTC.
  z.unixSeconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  z.nanos = nanos;
  z.offsetSeconds = offset;
  return z;
}

std::string FormatRfc1123Utc(const ZonedTime& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset is left out on purpose, as the text says UTC.
  Fields f = fieldsOf(t.unixSeconds);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} UTC", kDays[f.weekday], f.date.day,
                     kMonths[f.date.month - 1], f.date.year, f.hour, f.minute, f.second);
}

}  // namespace vorn
