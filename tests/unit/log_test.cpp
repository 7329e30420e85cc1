#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

namespace vorn {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    SetLogFd(fileno(file_));
  }
  void TearDown() override {
    SetLogFd(STDERR_FILENO);
    std::fclose(file_);
  }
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

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 8; t++) {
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
  EXPECT_EQ(count, 8u * 200u);
}

TEST(FatalLine, WritesTheLineAndExitsWithOneWhileOtherThreadsRun) {
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }).detach();
        Fatalf("error: {}", "watched file or folder deleted");
      },
      ::testing::ExitedWithCode(1), "error: watched file or folder deleted");
}

}  // namespace
}  // namespace vorn
