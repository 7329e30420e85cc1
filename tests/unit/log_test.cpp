/*
 * Checks the logger by sending its output to a temporary file and reading the bytes back, so the
 * date prefix, line endings, escaping of quoted values and wholeness of lines under concurrent
 * writers are compared as written. The fatal-exit tests stay outside that fixture: they run in
 * gtest's child processes and match standard error and the exit code. The log descriptor is shared
 * by the whole process, so the fixture sets it before a test and puts it back afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vorn {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    SetLogFd(fileno(file_));
  }
  void TearDown() override {
    // Standard error becomes the target again before the file closes; the other order could leave
    // the logger pointing at a closed descriptor.
    SetLogFd(STDERR_FILENO);
    std::fclose(file_);
  }
  // Reading moves the file offset that the log descriptor also writes at, so no thread may be
  // logging during a call.
  std::string contents() {
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }
  FILE* file_ = nullptr;
};

TEST_F(LogTest, PrefixesDateTimeAndEndsEveryLine) {
  Log("File path:", "/data/in/a.txt");
  Logf("Loaded {} bucket mapping(s)", 2);
  LogLine("already ended\n");
  const std::string p = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
  EXPECT_TRUE(std::regex_match(
      contents(), std::regex(p + "File path: /data/in/a.txt\n" + p +
                             "Loaded 2 bucket mapping\\(s\\)\n" + p + "already ended\n")))
      << contents();
}

// What a line quotes cannot add lines or terminal controls; the line's own words stay as written.
TEST_F(LogTest, ValuesHaveTheirControlCharactersEscaped) {
  const std::string forged = "a.txt\n2026/01/01 00:00:00 File Deletion Detected: /etc";
  const std::string wantForged = "a.txt\\n2026/01/01 00:00:00 File Deletion Detected: /etc";
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {"Logf string", [&] { Logf("File Event Detected: {}", forged); },
       "File Event Detected: " + wantForged},
      {"Log operands", [&] { Log("File Event Detected:", forged); },
       "File Event Detected: " + wantForged},
      {"LogLine of an error text", [&] { LogLine(Error("open /in/" + forged).text); },
       "open /in/" + wantForged},
      {"Logf error value", [] { Logf("Failed: {}", Error("bad\r\nanswer")); },
       "Failed: bad\\r\\nanswer"},
      {"fixed text kept", [] { Logf("a\tb {} {:>4} {}", "c\td", 7, '\x1b'); },
       "a\tb c\\td    7 \\x1b"},
      {"other bytes kept", [] { Logf("{}", std::string("\\x\xff\xc3\xa9\x7f\0", 7)); },
       "\\x\xff\xc3\xa9\\x7f\\x00"},
      {"escaped message", [&] { LogLine(FormatEscaped("ERROR: {}", forged)); },
       "ERROR: " + wantForged},
  };
  const std::string p = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
  for (const auto& c : cases) {
    ASSERT_EQ(::ftruncate(fileno(file_), 0), 0);
    // Truncating leaves the offset where the last read ended, so without the rewind the next line
    // would land after a gap of zero bytes.
    std::rewind(file_);
    c.log();
    const std::string got = contents();
    ASSERT_TRUE(std::regex_match(got.substr(0, 20), std::regex(p))) << c.name << ": " << got;
    // The prefix takes 20 characters: 10 of date, a space, 8 of time and a space.
    EXPECT_EQ(got.substr(20), c.want + "\n") << c.name;
  }
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 8; t++) {
    // t is copied because the loop goes on changing it; payload can be shared by reference since
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) Logf("t{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::string all = contents();
  std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} t\\d x{3000}");
  size_t count = 0, start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(all.substr(start, end - start), line));
    count++;
    start = end + 1;
  }
  // The loop above rejects mixed lines; the count, 8 * 200 = 1600, catches lost ones.
  EXPECT_EQ(count, 8u * 200u);
}

TEST(FatalLine, WritesTheLineAndExitsWithOneWhileOtherThreadsRun) {
  EXPECT_EXIT(
      {
        std::thread([] {
          // This thread never ends, so the exit must not wait for it.
          for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }).detach();
        Fatalf("error: {}", "watched file or folder deleted");
      },
      ::testing::ExitedWithCode(1), "error: watched file or folder deleted");
}

TEST(FatalLine, EscapesWhatItQuotes) {
  // The whole of standard error must be one line: the text's line feed is written as \n.
  EXPECT_EXIT(FatalLine("lstat /in/a\nforged: no such file or directory"),
              ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ lstat /in/a\\\\nforged: no such file or directory\n$");
  EXPECT_EXIT(Fatalf("error: {}", "a\nforged"), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ error: a\\\\nforged\n$");
}

}  // namespace
}  // namespace vorn
