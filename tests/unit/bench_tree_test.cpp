// What the watch benchmark relies on in a tree it did not make: it finds folders it can really
// write in (not the ones it cannot, not through symbolic links, none at all on a read-only
// mount, with the reason), the trees it makes have the entries their shape promises, and the
// processes it starts die with it.
#include "bench_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fault_env.h"
#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Names of the entries under root, relative to it, that the probe could have left behind.
std::vector<std::string> leftProbes(const fs::path& root) {
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".vorn-bench-probe")) left.push_back(e.path());
  }
  return left;
}

class WritableFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "tree";
    // root and a/ refuse new files; a/x/ and b/ take them; l links to a writable folder
    // outside the tree.
    fs::create_directories(root / "a" / "x");
    fs::create_directories(root / "b");
    fs::create_directories(dir.path() / "outside");
    WriteFile(root / "b" / "file", "x");
    fs::create_directory_symlink(dir.path() / "outside", root / "l");
    ::chmod((root / "a").c_str(), 0555);
    ::chmod(root.c_str(), 0555);
  }
  TempDir dir;
  fs::path root;
};

TEST_F(WritableFoldersTest, FindsTheFoldersThatTakeAFileNearestFirst) {
  ScopedNoPermissionOverride noOverride;
  if (!noOverride.error().empty())
    GTEST_SKIP() << "cannot drop root's override: " << noOverride.error();
  struct Case {
    size_t want, maxLooked;
    std::vector<std::string> expected;  // relative to root
  } cases[] = {
      {10, 100, {"b", "a/x"}},
      {1, 100, {"b"}},
      {10, 3, {"b"}},  // root, a, b looked at; a/x never reached
  };
  for (const auto& c : cases) {
    std::string error;
    auto found = WritableFolders(root.string(), c.want, c.maxLooked, error);
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back((root / e).string());
    EXPECT_EQ(found, expected) << "want " << c.want << ", looking at " << c.maxLooked;
    EXPECT_EQ(error, "");
  }
  EXPECT_EQ(leftProbes(root), std::vector<std::string>{});
}

TEST_F(WritableFoldersTest, NoneFoundSaysWhyAndNeverFollowsALink) {
  ScopedNoPermissionOverride noOverride;
  if (!noOverride.error().empty())
    GTEST_SKIP() << "cannot drop root's override: " << noOverride.error();
  // Only the folder behind the link would take a file.
  ::chmod((root / "a" / "x").c_str(), 0555);
  ::chmod((root / "b").c_str(), 0555);
  std::string error;
  auto found = WritableFolders(root.string(), 10, 100, error);
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_TRUE(error.starts_with("no folder in " + root.string() +
                                " lets this user create a file (looked at 4 folder(s); last "
                                "refusal: "))
      << error;
  EXPECT_NE(error.find("ermission denied"), std::string::npos) << error;
  for (const char* d : {"", "a", "a/x", "b"}) ::chmod((root / d).c_str(), 0755);
}

TEST(WritableFoldersOnMount, AReadOnlyFileSystemGivesNoFolder) {
  TempDir dir;
  TmpfsMount mount(dir.str(), "1m");
  if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.error();
  fs::create_directories(dir.path() / "t00" / "s00");
  std::string error;
  EXPECT_EQ(WritableFolders(dir.str(), 10, 100, error).size(), 3u);
  ASSERT_TRUE(mount.SetReadOnly(true)) << mount.error();
  auto found = WritableFolders(dir.str(), 10, 100, error);
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_NE(error.find("looked at 3 folder(s)"), std::string::npos) << error;
  EXPECT_NE(error.find("ead-only file system"), std::string::npos) << error;
  ASSERT_TRUE(mount.SetReadOnly(false)) << mount.error();
}

TEST(BenchTreeShape, ShapesAndBuiltTreesHoldTheEntriesTheyPromise) {
  const BenchTreeShape million = ShapeForEntries(1'000'000);
  EXPECT_EQ(million.top, 100u);
  EXPECT_EQ(million.sub, 100u);
  EXPECT_EQ(million.files, 100u);
  EXPECT_EQ(million.Entries(), 1'010'101u);
  for (size_t n : {1u, 150u, 5'000u, 202'041u, 3'000'000u}) {
    const BenchTreeShape s = ShapeForEntries(n);
    EXPECT_GE(s.top * s.sub, 1u) << n;
    // Within a folder's worth of entries per top folder of the wish.
    EXPECT_LE(s.Entries(), n + 101 * s.sub + 101 + 1) << n;
    EXPECT_GE(s.Entries() + 101, n) << n;
  }
  TempDir dir;
  const BenchTreeShape small{3, 4, 5};
  std::string error;
  ASSERT_TRUE(BuildBenchTree(dir.str(), small, error)) << error;
  size_t entries = 1;  // the root
  for (auto it = fs::recursive_directory_iterator(dir.path());
       it != fs::recursive_directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, small.Entries());
  EXPECT_TRUE(fs::exists(dir.path() / "t02" / "s03" / "file-004.dat"));
}

TEST(SpawnTied, TheChildDiesWithItsParent) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(fds[0]);
    const pid_t child = SpawnTied({"/bin/sleep", "600"}, -1);
    (void)!::write(fds[1], &child, sizeof child);
    ::_exit(0);  // killed the hard way would be the same: no handler runs either
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  ASSERT_GT(child, 0);
  // Orphaned, it is reaped by init once killed; a zombie counts as gone too.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
  };
  const bool died = WaitFor(gone, std::chrono::seconds(20));
  if (!died) ::kill(child, SIGKILL);
  EXPECT_TRUE(died) << "the child outlived its parent";
}

TEST(SpawnTied, RunsInTheGivenFolderWithTheGivenVariablesInstead) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child =
      SpawnTied({"/bin/sh", "-c", "pwd; echo \"$HOME\""}, fds[1], {"HOME=/given/home"}, dir.str());
  ::close(fds[1]);
  ASSERT_GT(child, 0);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n/given/home\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorn::testing
