/*
 * Pins the exact text and limits of the helpers that format durations, quoted strings, lists,
 * padded columns and system errors. Expected values are written as raw bytes, so a change of a
 * single character or escape shows up. The tests share no state and can run in any order.
 */
#include "base/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "base/error.h"

namespace vorn {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, MatchesTheServiceForm) {
  // The last two rows are the ends of int64_t. The magnitude of min() is one more than max(), so
  // negating it in 64 bits would overflow; only its last digit differs, 808 against 807.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {5'000'000'000, "5s"},
      {1'500'000'000, "1.5s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {-3'000'000'000, "-3s"},
      {90'000'000'001, "1m30.000000001s"},
      {1'500'000, "1.5ms"},
      {2'000, "2\xc2\xb5s"},
      {800, "800ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Quote, EscapesLikeTheLogExpects) {
  EXPECT_EQ(Quote("drwxr-xr-x"), "\"drwxr-xr-x\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  // The length is given so that exactly two bytes go in. Both are control bytes without a short
  // form, so they come out as \x and two hex digits.
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");
}

TEST(EscapeControls, EscapesC0AndDeleteAndKeepsEveryOtherByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string in = "a" + std::string(1, static_cast<char>(b)) + "z";
    std::string want = in;
    if (b == '\n') {
      want = "a\\nz";
    } else if (b == '\r') {
      want = "a\\rz";
    } else if (b == '\t') {
      want = "a\\tz";
    } else if (b < 0x20 || b == 0x7f) {
      // Two digits with a leading zero: byte 1 gives a\x01z, byte 0x1b gives a\x1bz.
      want = fmt::format("a\\x{:02x}z", b);
    }
    EXPECT_EQ(EscapeControls(in), want) << "byte " << b;
  }
  // Backslashes and quotes stay: an ordinary path keeps its bytes, a quoted text is not quoted
  // twice.
  EXPECT_EQ(EscapeControls("C:\\dir\\\"x\""), "C:\\dir\\\"x\"");
  // The length 6 keeps the leading NUL, which would otherwise end the literal at once. Unlike
  // Quote, the invalid UTF-8 byte 0xff passes unchanged.
  EXPECT_EQ(EscapeControls(std::string("\0\x1b[2J\xff", 6)), "\\x00\\x1b[2J\xff");
}

TEST(FormatList, UsesBracketsAndSpaces) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"/data/in", "/data/out"}), "[/data/in /data/out]");
}

TEST(PadRight, CountsCharactersNotBytes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  // Two bytes but one character, so two spaces are added to reach width 3.
  EXPECT_EQ(PadRight("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(PadRight("longer", 3), "longer");
}

TEST(SecondsToDuration, Saturates) {
  EXPECT_EQ(SecondsToDuration(30), std::chrono::seconds(30));
  EXPECT_EQ(SecondsToDuration(std::numeric_limits<long long>::max()).count(),
            std::numeric_limits<int64_t>::max());
  // 9.3e9 seconds are 9.3e18 ns, beyond the int64_t limit of about 9.22e18, so the result sticks
  // at the minimum instead of wrapping.
  EXPECT_EQ(SecondsToDuration(-9'300'000'000LL).count(), std::numeric_limits<int64_t>::min());
}

TEST(SysError, ReadsLikeTheSystemText) {
  Error e = SysError("open", "/x", ENOENT);
  EXPECT_EQ(e.text, "open /x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotExist));
  EXPECT_EQ(SysError("mkdir", "/m/sub", EEXIST).text, "mkdir /m/sub: file exists");
  EXPECT_EQ(fmt::format("wrapped: {}", SysError("stat", "/y", EACCES)),
            "wrapped: stat /y: permission denied");
}

}  // namespace
}  // namespace vorn
