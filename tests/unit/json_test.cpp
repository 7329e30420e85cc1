#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(EncodeJsonString, EscapesForSafeOutput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Photos", "\"Photos\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"nl\ntab\t\x01", "\"nl\\ntab\\t\\u0001\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u2028para\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", "\"bad\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not valid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJsonString(c.in), c.want) << c.in;
}

TEST(ParseJson, KeepsDuplicateMembersInOrderAndNumbersAsWritten) {
  auto v = ParseJson(R"({"a": 1, "A": 2.50, "a": -3, "big": 18446744073709551615} tail)");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[1].second.text, "2.50");
  EXPECT_FALSE(v->members[1].second.isInt64);
  EXPECT_EQ(v->members[2].second.integer, -3);
  EXPECT_FALSE(v->members[3].second.isInt64);
}

TEST(ParseJson, StrictModeRejectsTrailingText) {
  EXPECT_TRUE(ParseJson(" [1] \n", {.allowTrailing = false}));
  EXPECT_FALSE(ParseJson("[1] x", {.allowTrailing = false}));
  EXPECT_FALSE(ParseJson("[1] [2]", {.allowTrailing = false}));
}

TEST(ParseJson, PeerModeReplacesBytesThatAreNotUtf8InStrings) {
  struct Case {
    std::string in;
    std::string want;  // the string value, or "" with fails for an error
    bool fails = false;
  } cases[] = {
      {"\"ok\xC3\xA9\"", "ok\xC3\xA9"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                  // a sequence cut short
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
      {"\"q\\\"\xFE\"", "q\"\xEF\xBF\xBD"},                          // after an escaped quote
      {"\"\\u00e9\xF8\"", "\xC3\xA9\xEF\xBF\xBD"},
      {"\xFF\"x\"", "", true},  // outside a string it is still no JSON
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in, {.allowTrailing = false, .replaceInvalidUtf8 = true});
    if (c.fails) {
      EXPECT_FALSE(v) << c.in;
      continue;
    }
    ASSERT_TRUE(v) << c.in << ": " << v.error().text;
    EXPECT_EQ(v->text, c.want) << c.in;
    // Without the option (the configuration file) such bytes stay an error.
    if (c.want.find("\xEF\xBF\xBD") != std::string::npos) {
      EXPECT_FALSE(ParseJson(c.in)) << c.in;
    }
  }
  auto obj = ParseJson("{\"k\xFF\": [\"\xFF\", 1]}", {.replaceInvalidUtf8 = true});
  ASSERT_TRUE(obj) << obj.error().text;
  EXPECT_EQ(obj->members[0].first, "k\xEF\xBF\xBD");
  EXPECT_EQ(obj->members[0].second.items[0].text, "\xEF\xBF\xBD");
}

// The service's own files: any bytes go in and the same bytes come out, in values and keys, and
// what older versions wrote (U+FFFD, real surrogate pairs) still reads as it did.
TEST(ParseJson, ByteEscapesReadBackTheBytesEncodeJsonBytesWrote) {
  const std::vector<std::string> bytes = {
      "plain",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",           // valid UTF-8 stays as it is
      "latin1 caf\xE9",                         // a byte that starts no sequence
      "\xFF\xFE\x80",                           // several in a row
      "cut \xC3",                               // a sequence cut short
      "\xED\xA0\x80 encoded surrogate",         // bytes of a surrogate are no UTF-8
      "the text \\udcff, \"quoted\"\n<&>\x01",  // escapes that look like ours stay text
      std::string("nul\0byte", 8),
  };
  for (const auto& b : bytes) {
    const std::string encoded = EncodeJsonBytes(b);
    auto v = ParseJson("{" + encoded + ": [" + encoded + "]}",
                       {.allowTrailing = false, .byteEscapes = true});
    ASSERT_TRUE(v) << encoded << ": " << v.error().text;
    ASSERT_EQ(v->members.size(), 1u);
    EXPECT_EQ(v->members[0].first, b) << encoded;
    EXPECT_EQ(v->members[0].second.items.at(0).text, b) << encoded;
    // Valid UTF-8 is written as EncodeJsonString writes it.
    if (encoded.find("\\udc") == std::string::npos || b.find("\\udc") != std::string::npos) {
      EXPECT_EQ(encoded, EncodeJsonString(b));
    }
  }
  EXPECT_EQ(EncodeJsonBytes("a\xFF"), "\"a\\udcff\"");
  struct Case {
    std::string in, want;
  } read[] = {
      {R"("old \ufffd")", "old \xEF\xBF\xBD"},    // written by an older version
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair is a character
      {R"("\uDCFF\udc80")", "\xFF\x80"},          // either case
      {R"("\\udcff")", "\\udcff"},                // an escaped backslash, no escape
  };
  for (const auto& c : read) {
    auto v = ParseJson(c.in, {.byteEscapes = true});
    ASSERT_TRUE(v) << c.in << ": " << v.error().text;
    EXPECT_EQ(v->text, c.want) << c.in;
  }
  // Only our escapes: other lone surrogates stay errors, and without the option ours do too.
  for (const char* bad : {R"("\udc7f")", R"("\ud800")", R"("\ud800\u0041")"}) {
    EXPECT_FALSE(ParseJson(bad, {.byteEscapes = true})) << bad;
  }
  EXPECT_FALSE(ParseJson(R"("\udcff")"));
}

TEST(MatchField, ExactBeforeCaseInsensitive) {
  constexpr std::array<std::string_view, 3> fields = {"id", "ID", "name"};
  EXPECT_EQ(MatchField("ID", fields), 1);
  EXPECT_EQ(MatchField("iD", fields), 0);
  EXPECT_EQ(MatchField("NAME", fields), 2);
  EXPECT_EQ(MatchField("other", fields), -1);
}

}  // namespace
}  // namespace vorn
