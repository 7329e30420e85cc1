/*
 * Checks that the HTTP date parser accepts three fixed layouts and nothing near them. Each row
 * pairs an input with the UTC second it must give, or with nullopt when the text must be refused,
 * and one loop runs them all.
 */
#include "net/http_date.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using std::chrono::sys_seconds;

// Midnight of the day plus the time of day: 08:49:37 adds 28800 + 2940 + 37 = 31777 seconds. The
// date is not validated here, so callers must pass a real one.
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_seconds(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(ParseHttpDate, ReadsExactlyTheThreeForms) {
  // Two-digit years turn at 69: 69 gives 1969 while 68 gives 2068. The weekday must be spelled for
  // its form but is not compared with the date: 31 Dec 2068 is a Monday, yet the row naming
  // Tuesday is accepted.
  struct Case {
    const char* in;
    std::optional<sys_seconds> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov 16 08:49:37 1994", at(1994, 11, 16, 8, 49, 37)},
      {"Thu, 31 Dec 2099 23:59:59 GMT", at(2099, 12, 31, 23, 59, 59)},
      {"Wednesday, 01-Jan-69 00:00:00 GMT", at(1969, 1, 1, 0, 0, 0)},
      {"Tuesday, 31-Dec-68 23:59:59 GMT", at(2068, 12, 31, 23, 59, 59)},
      {"Friday, 01-Jan-00 00:00:00 GMT", at(2000, 1, 1, 0, 0, 0)},
      {"Thu, 29 Feb 2024 00:00:00 GMT", at(2024, 2, 29, 0, 0, 0)},
      {"Sat, 01 Jan 9999 00:00:00 GMT", at(9999, 1, 1, 0, 0, 0)},
      // The whole value must match one form.
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      // Dates and times that do not exist.
      {"Fri, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  // Optionals are compared, so a refused input and a wrongly read one both fail, and the quoted
  // input in the message makes stray spaces visible.
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace vorn
