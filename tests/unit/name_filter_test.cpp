#include "watch/name_filter.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Leftovers of editors and tools end in an ASCII character outside the class and stay out;
// names ending in a letter of another script are files like any other.
TEST(WatchedName, PassesAnyScriptAndSkipsLeftovers) {
  struct Case {
    const char* name;
    bool watched;
  } cases[] = {
      {"a.txt", true},
      {"report-final", true},
      {"x_", true},
      {".", true},
      {".hidden", true},
      {"Z9", true},
      {"caf\xc3\xa9", true},                               // café
      {"\xce\xb1\xce\xb8\xce\xae\xce\xbd\xce\xb1", true},  // αθήνα
      {"\xe5\x86\x99\xe7\x9c\x9f", true},                  // 写真
      {"cafe\xcc\x81", true},                              // e and a combining acute accent
      {"\xf0\x9f\x93\x84", true},                          // a four-byte character
      {"\xc3\xa9t\xc3\xa9"
       "a",
       true},
      {"notes.txt~", false},
      {"tmp#", false},
      {"cost$", false},
      {"trailing ", false},
      {"a\n", false},
      {"", false},
      // Bytes that are not a well-formed character at the end.
      {"bad\xc3", false},              // a lead byte alone
      {"bad\xa9", false},              // a continuation byte alone
      {"bad\xc0\xaf", false},          // overlong "/"
      {"bad\xed\xa0\x80", false},      // a surrogate
      {"bad\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"bad\xe0\x80\xaf", false},      // overlong three bytes
      {"bad\x80\x80\x80\x80", false},  // continuation bytes only
      {"\xc3\xa9~", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchedName(c.name), c.watched) << c.name;
    EXPECT_EQ(NameFilterReason(c.name).has_value(), !c.watched) << c.name;
  }
}

TEST(WatchedName, SaysWhichCharacterFails) {
  EXPECT_EQ(NameFilterReason("a~"), "ends in '~'");
  EXPECT_EQ(NameFilterReason("b#"), "ends in '#'");
  EXPECT_EQ(NameFilterReason("c "), "ends in ' '");
  EXPECT_EQ(NameFilterReason("d\t"), "ends in control character 0x09");
  EXPECT_EQ(NameFilterReason("e\xc3"), "ends in a byte that completes no UTF-8 character");
}

}  // namespace
}  // namespace vorn
