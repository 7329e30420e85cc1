/*
 * Turns an HTTP date string into a UTC instant by trying three fixed layouts in turn. Each layout
 * function puts a fresh Reader on the full value, consumes it piece by piece from the left, and
 * accepts only when nothing is left over. The numbers read then go through make, which alone
 * decides whether the time and date exist. Matching is exact in letter case and spacing, and
 * failure is reported as nullopt.
 */
#include "net/http_date.h"

#include <array>
#include <cctype>
#include <string>

namespace vorn {
namespace {

// The order carries the value: Reader::month returns the index plus one, so "Nov" at index 10
// gives 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// A cursor over the value; every reader consumes only on success.
struct Reader {
  std::string_view s;

  bool literal(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names) {
    for (std::string_view n : names) {
      if (literal(n)) return true;
    }
    return false;
  }
  // Takes exactly n digits and leaves both s and out alone when one is missing. A longer run is
  // not refused here: the rest stays in s and fails the caller's next literal.
  bool digits(size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  bool month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (literal(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  // "HH:MM:SS"
  bool timeOfDay(int& h, int& m, int& sec) {
    // This chain can stop with part of the time already consumed. The callers then drop their
    // Reader, so the half-read state is not used again.
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
};

std::optional<std::chrono::sys_seconds> make(int y, int mo, int d, int h, int mi, int s) {
  // The fields come from digits and cannot be negative, so upper bounds are enough. A seconds
  // value of 60 is refused.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the calendar lacks, such as day 0, 31 Apr or 29 Feb 1995, before sys_days could
  // turn them into a neighbouring date.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view v) {
  Reader r{v};
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  // The weekday only has to be a known name; it is not compared with the date.
  if (r.oneOf(kShortDays) && r.literal(", ") && r.digits(2, d) && r.literal(" ") && r.month(mo) &&
      r.literal(" ") && r.digits(4, y) && r.literal(" ") && r.timeOfDay(h, mi, s) &&
      r.literal(" GMT") && r.s.empty()) {
    return make(y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> rfc850(std::string_view v) {
  Reader r{v};
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  if (r.oneOf(kLongDays) && r.literal(", ") && r.digits(2, d) && r.literal("-") && r.month(mo) &&
      r.literal("-") && r.digits(2, y) && r.literal(" ") && r.timeOfDay(h, mi, s) &&
      r.literal(" GMT") && r.s.empty()) {
    // With the pivot at 69, 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
    return make(y >= 69 ? 1900 + y : 2000 + y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994": the day is two characters, space-padded.
std::optional<std::chrono::sys_seconds> asctime(std::string_view v) {
  Reader r{v};
  int d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!(r.oneOf(kShortDays) && r.literal(" ") && r.month(mo) && r.literal(" "))) {
    return std::nullopt;
  }
  // The space after the month is already consumed, so a second one means a padded single digit:
  // "Nov  6" reads one digit, "Nov 16" reads two.
  if (!(r.literal(" ") ? r.digits(1, d) : r.digits(2, d))) return std::nullopt;
  if (r.literal(" ") && r.timeOfDay(h, mi, s) && r.literal(" ") && r.digits(4, y) && r.s.empty()) {
    return make(y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view value) {
  // The layouts cannot be confused: after the short day name the first needs a comma, the second
  // needs the long name, and the third needs a space. A value that matches one but names an
  // impossible date therefore ends as nullopt too.
  if (auto t = imfFixdate(value)) return t;
  if (auto t = rfc850(value)) return t;
  return asctime(value);
}

}  // namespace vorn
