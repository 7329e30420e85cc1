// `make demo` end to end: scripts/demo with the bundled demo configuration tells the user where
// to drop files and mirrors what is dropped there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// scripts/demo run by bash (or `make demo`, with makeDemo), standard output and error into one
// file, DEMO_ROOT set. The child leads a process group of its own, which the destructor ends
// whole: make leaves the service as its grandchild.
class DemoRun {
 public:
  DemoRun(const fs::path& cwd, const fs::path& demoRoot, const fs::path& output,
          bool makeDemo = false) {
    std::string script = std::string(VORN_SOURCE_DIR) + "/scripts/demo";
    std::string binary = VORN_BINARY;
    std::string env = "DEMO_ROOT=" + demoRoot.string();
    std::string makeDir = "--directory=" + std::string(VORN_SOURCE_DIR);
    std::string build = "BUILD=" + fs::path(binary).parent_path().string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::setpgid(0, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::putenv(env.data());
    std::vector<char*> argv = {const_cast<char*>("bash"), script.data(), binary.data(), nullptr};
    if (makeDemo) {
      argv = {const_cast<char*>("make"),
              const_cast<char*>("--no-print-directory"),
              makeDir.data(),
              build.data(),
              const_cast<char*>("demo"),
              nullptr};
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ~DemoRun() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  // Whether the process is still running (it must not end while it watches).
  bool Running() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class DemoTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "demo area";
  fs::path output = dir.path() / "demo.out";
};

TEST_F(DemoTest, TellsWhereToDropFilesThenMirrorsThemAndTheirRemoval) {
  DemoRun demo(dir.path(), root, output);

  // The first lines name both folders, before any log line.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(output).find("Starting to watch folders:") != std::string::npos;
  })) << ReadFile(output);
  std::string text = ReadFile(output);
  std::string in = (root / "in").string();
  std::string out = (root / "out").string();
  EXPECT_TRUE(text.starts_with("VornFileSync demo: drop files into  " + in +
                               "\n                   and they appear in " + out + "\n"))
      << text;
  EXPECT_NE(text.find("Starting to watch folders: [" + in + "]"), std::string::npos) << text;

  // The watcher takes its first listing after that line: a file written before it is part of
  // the listing and never reported. Writing again with a later time stamp makes a change the
  // watcher must see, whenever its listing was taken.
  const fs::path dropped = root / "in" / "report.txt";
  const fs::path mirrored = root / "out" / "report.txt";
  const std::string payload = "quarterly figures\n";
  int round = 0;
  bool copied = WaitFor(
      [&] {
        if (fs::exists(mirrored) && ReadFile(mirrored) == payload) return true;
        if (round % 25 == 0) {
          WriteFile(dropped, payload);
          auto stamp = fs::file_time_type::clock::now() + std::chrono::seconds(round);
          fs::last_write_time(dropped, stamp);
        }
        ++round;
        return false;
      },
      30s);
  ASSERT_TRUE(copied) << ReadFile(output);
  EXPECT_TRUE(demo.Running()) << ReadFile(output);
  text = ReadFile(output);
  EXPECT_NE(text.find("File Event Detected: " + dropped.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("VornCloud integration enabled"), std::string::npos) << text;

  fs::remove(dropped);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(mirrored); }, 30s)) << ReadFile(output);
  EXPECT_TRUE(demo.Running()) << ReadFile(output);
}

TEST_F(DemoTest, MakeDemoPrintsNoBuildChatterBeforeItsOwnLines) {
  // Output to a file, as when piped: the quiet build prints nothing at all there.
  DemoRun demo(dir.path(), root, output, /*makeDemo=*/true);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(output).find("Starting to watch folders:") != std::string::npos; },
      120s))
      << ReadFile(output);
  EXPECT_TRUE(ReadFile(output).starts_with("VornFileSync demo: drop files into  " +
                                           (root / "in").string() + "\n"))
      << ReadFile(output);
}

}  // namespace
}  // namespace vorn::testing
