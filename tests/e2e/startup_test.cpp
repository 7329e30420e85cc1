// Start-up of the built binary: flags, log destination, configuration reading and decoding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so no test sees another's files. The binary is started
// with this folder as its working directory, which is where relative names such as config.json and
// default.log end up. Each test then judges a finished run by its exit status, its two output
// streams and the files it left behind.
class StartupTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(StartupTest, HelpPrintsUsageAndExitsZero) {
  auto r = RunBinary({"--help"}, dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Entries in name order: the removal-safety flag comes first.
  EXPECT_TRUE(
      r.err.starts_with(std::string("Usage of ") + VORN_BINARY + ":\n  -accept-removals string\n"))
      << r.err;
  EXPECT_NE(r.err.find("\n  -auth-only\n"), std::string::npos) << r.err;
  // Help ends the run before any log is opened, so not even the default log file may appear.
  EXPECT_FALSE(fs::exists(dir.path() / "default.log"));
}

TEST_F(StartupTest, FlagErrorPrintsMessageThenUsageAndExitsTwo) {
  auto r = RunBinary({"-c"}, dir.str());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag needs an argument: -c\nUsage of ")) << r.err;
}

TEST_F(StartupTest, MissingConfigIsReportedOnStdoutAfterTheLogFileIsCreated) {
  auto r = RunBinary({}, dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File reading error open config.json: no such file or directory\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(fs::exists(dir.path() / "default.log"));
  // The file exists but is empty: the log was opened before the configuration was looked for, and
  // the message went to standard output only.
  EXPECT_EQ(ReadFile(dir.path() / "default.log"), "");
}

TEST_F(StartupTest, EmptyConfigEndsQuietly) {
  WriteFile(dir.path() / "config.json", " \n\n ");
  // With -d log lines go to standard error, so the empty r.err below also shows that nothing was
  // logged.
  auto r = RunBinary({"-d"}, dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, DecodeErrorGoesToTheLogFileAsAFatalLine) {
  WriteFile(dir.path() / "c.json", R"({"vornCloud": {"timeout": "3"}})");
  WriteFile(dir.path() / "my.log", "earlier line\n");
  auto r = RunBinary({"-c", "c.json", "-l", "my.log"}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::string log = ReadFile(dir.path() / "my.log");
  // regex_match has to cover the whole file, so the earlier line must survive and exactly one
  // dated line must follow it: the log is appended to, not truncated.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("earlier line\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} invalid "
                      "configuration: vornCloud.timeout must be [^\n]*\n")))
      << log;
}

TEST_F(StartupTest, ConsoleFlagLogsToStandardErrorOnly) {
  WriteFile(dir.path() / "config.json", "[1]");
  auto r = RunBinary({"-d", "-l", "never.log"}, dir.str());
  EXPECT_EQ(r.status, 1);
  auto lines = StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("the top level must be an object"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "never.log"));
}

TEST_F(StartupTest, LogFileInMissingFolderIsFatalBeforeTheConfigIsRead) {
  // Neither the log's folder nor the configuration exists, so the single line about the log shows
  // which of the two is tried first.
  auto r = RunBinary({"-l", "no/such/dir/x.log", "-c", "missing.json"}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto lines = StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error opening file: open no/such/dir/x.log: no such file or directory");
}

TEST_F(StartupTest, LogFileIsCreatedWithUmaskAppliedMode) {
  WriteFile(dir.path() / "config.json", "");
  auto r = RunBinary({"-l", "perm.log"}, dir.str());
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "perm.log").c_str(), &st), 0);
  // umask can only be read by replacing it, so the old value is put straight back. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(StartupTest, WatchRunWithoutCloudSectionNamesWhatIsMissing) {
  WriteFile(dir.path() / "config.json", R"({"dstPath": "/tmp/x"})");
  auto r = RunBinary({"-d"}, dir.str());
  EXPECT_EQ(r.status, 1);
  auto lines = StripLogPrefix(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "VornFileSync is starting...");
  EXPECT_NE(lines[1].find("\"vornCloud\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"bucketMappings\""), std::string::npos);
}

TEST_F(StartupTest, LocalMirrorWithoutDestinationIsFatal) {
  WriteFile(dir.path() / "config.json", R"({"vornCloud": {"bucketMappings": []}})");
  auto r = RunBinary({"-d"}, dir.str());
  EXPECT_EQ(r.status, 1);
  auto lines = StripLogPrefix(r.err);
  // The section has no base URL, so its connection test fails and the run would mirror locally.
  ASSERT_GE(lines.size(), 3u) << r.err;
  // Counted from the end, because the number of lines before these two is not fixed. The size
  // check above keeps the index in range.
  EXPECT_EQ(lines[lines.size() - 2], "VornCloud integration disabled");
  EXPECT_NE(lines.back().find("\"dstPath\""), std::string::npos);
}

}  // namespace
}  // namespace vorn::testing
