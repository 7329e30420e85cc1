/*
 * Checks that ZonedTime converts to and from RFC 3339 text, prints as RFC 1123 in UTC and picks up
 * the local zone's offset. A value holds Unix seconds, nanoseconds and an offset; the offset
 * changes how the time is written, not which instant it is.
 */
#include "base/zoned_time.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ZonedTime, Rfc3339RoundTrips) {
  // The second and third rows are one instant half a second apart: 09:30 at +01:00 and 03:00 at
  // -05:30 are both 08:30 UTC. Before 1970 the nanoseconds still count forward, so -1 with
  // 123456789 lies about 0.877 seconds before the epoch.
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-16T09:30:00+01:00", 1797409800, 0, 3600},
      {"2026-12-16T03:00:00.5-05:30", 1797409800, 500000000, -19800},
      {"2024-02-29T23:59:59.000000001Z", 1709251199, 1, 0},
      {"1969-12-31T23:59:59.123456789Z", -1, 123456789, 0},
      {"0001-01-01T00:00:00Z", ZonedTime::kZeroUnixSeconds, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().text;
    EXPECT_EQ(t->unixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    EXPECT_EQ(FormatRfc3339(*t), c.text);
  }
  EXPECT_TRUE(ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatRfc3339(ZonedTime{}), "0001-01-01T00:00:00Z");
  // Trailing zeros of a fraction are dropped when written back.
  EXPECT_EQ(FormatRfc3339(*ParseRfc3339("2026-01-02T03:04:05.120Z")), "2026-01-02T03:04:05.12Z");
}

TEST(ZonedTime, Rfc3339RejectsWhatIsNotOne) {
  // Among the near misses are February 29 in a year without one, a fraction of ten digits where
  // nine is the limit, an offset without its colon and lower-case letters.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16 09:30:00Z", "2026-12-16T09:30:00", "2026-13-01T00:00:00Z",
        "2026-02-29T00:00:00Z", "2026-12-16T24:00:00Z", "2026-12-16T09:60:00Z",
        "2026-12-16T09:30:00.Z", "2026-12-16T09:30:00.1234567890Z", "2026-12-16T09:30:00+0100",
        "2026-12-16T09:30:00Zjunk", "12345", "2026-12-16t09:30:00z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

TEST(ZonedTime, Rfc1123InUtc) {
  EXPECT_EQ(FormatRfc1123Utc(ZonedTime{}), "Mon, 01 Jan 0001 00:00:00 UTC");
  // The offset is taken off before printing, so 09:30:05 becomes 08:30:05.
  EXPECT_EQ(FormatRfc1123Utc(*ParseRfc3339("2026-12-16T09:30:05+01:00")),
            "Wed, 16 Dec 2026 08:30:05 UTC");
  EXPECT_EQ(FormatRfc1123Utc(*ParseRfc3339("1969-12-31T23:59:59Z")),
            "Wed, 31 Dec 1969 23:59:59 UTC");
}

TEST(ZonedTime, LocalCarriesTheZonesOffset) {
  setenv("TZ", "Asia/Kolkata", 1);
  // The C library picks up the changed TZ here, so it must follow setenv and precede Local.
  tzset();
  auto t = ZonedTime::Local(std::chrono::system_clock::from_time_t(1797409800));
  unsetenv("TZ");
  tzset();
  // The offset of 5.5 hours is 19800 seconds, turning 08:30 UTC into 14:00; it is stored in the
  // value, so formatting works after TZ is unset.
  EXPECT_EQ(t.offsetSeconds, 19800);
  EXPECT_EQ(FormatRfc3339(t), "2026-12-16T14:00:00+05:30");
}

}  // namespace
}  // namespace vorn
