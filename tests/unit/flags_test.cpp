#include "base/flags.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

const std::vector<FlagSpec> kSpecs = {
    {"c", false, "config.json", "Absolute path to configuration file"},
    {"l", false, "default.log", "Absolute path to store log file, with filename"},
    {"d", true, "", "Use this to allow printing to console all information"},
    {"fetch-buckets", true, "",
     "Authenticate (if needed) and fetch buckets, then output JSON to stdout and exit"},
    {"auth-only", true, "", "Perform OAuth2 device flow authentication, save token, and exit"},
};

TEST(ParseFlags, AcceptsEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string c, l;
    bool d, fetch, auth;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "config.json", "default.log", false, false, false, {}},
      {{"-c", "/etc/x.json"}, "/etc/x.json", "default.log", false, false, false, {}},
      {{"--c=/a", "-l=/b"}, "/a", "/b", false, false, false, {}},
      {{"-c", "-d"}, "-d", "default.log", false, false, false, {}},  // value taken as is
      {{"-d", "--fetch-buckets", "-auth-only"}, "config.json", "default.log", true, true, true, {}},
      {{"-d=false", "-d=T"}, "config.json", "default.log", true, false, false, {}},
      {{"-d=0"}, "config.json", "default.log", false, false, false, {}},
      {{"-d", "stray", "-c", "x"},
       "config.json",
       "default.log",
       true,
       false,
       false,
       {"stray", "-c", "x"}},
      {{"-d", "--", "-c", "x"}, "config.json", "default.log", true, false, false, {"-c", "x"}},
      {{"-", "-d"}, "config.json", "default.log", false, false, false, {"-", "-d"}},
      {{"-c", "a", "-c", "b"}, "b", "default.log", false, false, false, {}},
  };
  for (const auto& tc : cases) {
    auto r = ParseFlags(kSpecs, tc.args);
    ASSERT_TRUE(std::holds_alternative<FlagValues>(r)) << ::testing::PrintToString(tc.args);
    const auto& v = std::get<FlagValues>(r);
    EXPECT_EQ(v.strings[0], tc.c);
    EXPECT_EQ(v.strings[1], tc.l);
    EXPECT_EQ(v.switches[2], tc.d);
    EXPECT_EQ(v.switches[3], tc.fetch);
    EXPECT_EQ(v.switches[4], tc.auth);
    EXPECT_EQ(v.rest, tc.rest);
  }
}

TEST(ParseFlags, AllTwelveBooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseFlags(kSpecs, {std::string("-d=") + t});
    EXPECT_TRUE(std::get<FlagValues>(r).switches[2]) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseFlags(kSpecs, {"-d", std::string("-d=") + f});
    EXPECT_FALSE(std::get<FlagValues>(r).switches[2]) << f;
  }
}

TEST(ParseFlags, ReportsErrorsWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error"},
      {{"-d="}, "invalid boolean value \"\" for -d: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& tc : cases) {
    auto r = ParseFlags(kSpecs, tc.args);
    ASSERT_TRUE(std::holds_alternative<FlagError>(r)) << tc.message;
    EXPECT_EQ(std::get<FlagError>(r).message, tc.message);
  }
}

TEST(ParseFlags, HelpNamesAskForUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_TRUE(std::holds_alternative<FlagHelp>(ParseFlags(kSpecs, {h}))) << h;
  }
}

TEST(FlagUsage, ListsFlagsInNameOrder) {
  EXPECT_EQ(
      FlagUsage(kSpecs, "./vornfilesync"),
      "Usage of ./vornfilesync:\n"
      "  -auth-only\n"
      "    \tPerform OAuth2 device flow authentication, save token, and exit\n"
      "  -c string\n"
      "    \tAbsolute path to configuration file (default \"config.json\")\n"
      "  -d\tUse this to allow printing to console all information\n"
      "  -fetch-buckets\n"
      "    \tAuthenticate (if needed) and fetch buckets, then output JSON to stdout and exit\n"
      "  -l string\n"
      "    \tAbsolute path to store log file, with filename (default \"default.log\")\n");
}

}  // namespace
}  // namespace vorn
