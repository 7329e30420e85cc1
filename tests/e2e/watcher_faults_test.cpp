// The watch run of the built binary under watcher stress: bursts of many new files at once (more
// than one polling round may deliver), and folders that become unreadable.
//
// The 10,000-file burst takes the real binary over a thousand polling rounds (about ten minutes);
// it runs only with VORN_LONG_TESTS=1 in the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "process.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNobody = 65534;

// A mirror-mode watch run over <tmp>/data/in, mirrored into <tmp>/mirror.
class WatcherFaultsTest : public WatchRunFixture {
 public:
  void SetUp() override {
    WatchRunFixture::SetUp();
    writeConfig();
  }

  // Touches a probe file until the service reports it: from then on every change is seen.
  void waitUntilWatching() {
    fs::path probe = in / "probe";
    bool seen = WaitFor(
        [&] {
          drop(probe, "p");
          return WaitFor([&] { return logHas("File Event Detected: " + probe.string()); }, 700ms);
        },
        30s);
    ASSERT_TRUE(seen) << proc->Err();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "probe"); })) << proc->Err();
    mark = proc->Err().size();
  }

  size_t mark = 0;  // log bytes written before the test's own changes
};

// One file of a burst: where it lives and every content it was given, in order.
struct BurstFile {
  fs::path path;
  std::vector<std::string> versions;
};

std::string lastLines(const std::string& log, size_t n) {
  auto lines = StripLogPrefix(log);
  std::string text;
  for (size_t k = lines.size() > n ? lines.size() - n : 0; k < lines.size(); k++) {
    text += lines[k] + "\n";
  }
  return text;
}

std::string firstContent(int i) { return "file " + std::to_string(i) + " v1\n"; }
// Always longer than the first content, so the log's size field tells the two copies apart.
std::string secondContent(int i) {
  return "file " + std::to_string(i) + " v2 " + std::string(20 + i % 50, 'x') + "\n";
}

// Creates n files in bursts of burstSize: a third of each burst goes into a folder made in the
// same burst, the rest into the folders that existed at start. Every fifth file of a burst is
// written again during the next burst, whether or not its first copy has happened by then.
std::vector<BurstFile> makeBursts(WatcherFaultsTest& t, const fs::path& in, int n, int burstSize,
                                  std::chrono::milliseconds pause) {
  std::vector<BurstFile> files;
  files.reserve(static_cast<size_t>(n));
  auto rewrite = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; k++) {
      if (k % 5 != 0) continue;
      files[k].versions.push_back(secondContent(static_cast<int>(k)));
      t.drop(files[k].path, files[k].versions.back());
    }
  };
  size_t previous = 0;
  for (int start = 0, burst = 0; start < n; start += burstSize, burst++) {
    fs::path fresh = in / ("burst" + std::to_string(burst));
    fs::create_directory(fresh);
    size_t begin = files.size();
    for (int i = start; i < std::min(n, start + burstSize); i++) {
      fs::path folder = i % 3 == 0 ? fresh : in / ("old" + std::to_string(i % 4));
      files.push_back({folder / ("f" + std::to_string(i) + ".txt"), {firstContent(i)}});
      t.drop(files.back().path, files.back().versions.back());
    }
    rewrite(previous, begin);
    previous = begin;
    std::this_thread::sleep_for(pause);
  }
  rewrite(previous, files.size());
  return files;
}

// Runs a burst of n files and checks that each ends mirrored with its last content, and that the
// log's copies of each file went in the order its contents were written, none repeated.
void runBurst(WatcherFaultsTest& t, int n, int burstSize, std::chrono::milliseconds pause) {
  // Folders that exist at start are mirrored already; the service only mirrors later changes.
  for (int k = 0; k < 4; k++) {
    fs::create_directory(t.in / ("old" + std::to_string(k)));
    fs::create_directory(t.mirror / "in" / ("old" + std::to_string(k)));
  }
  t.launch();
  t.waitUntilWatching();
  if (::testing::Test::HasFatalFailure()) return;

  std::vector<BurstFile> files = makeBursts(t, t.in, n, burstSize, pause);
  auto mirrored = [&](const BurstFile& f) {
    fs::path m = t.mirror / fs::relative(f.path, t.data);
    return fs::exists(m) && ReadFile(m) == f.versions.back();
  };
  // The real binary delivers at most 10 events per round of 500 ms and more; a burst's folders
  // take some of them.
  const auto limit = 60s + std::chrono::milliseconds(150) * n;
  std::set<size_t> pending;
  for (size_t k = 0; k < files.size(); k++) pending.insert(k);
  WaitFor(
      [&] {
        std::erase_if(pending, [&](size_t k) { return mirrored(files[k]); });
        return pending.empty();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  ASSERT_TRUE(pending.empty()) << pending.size() << " of " << n
                               << " files not mirrored with their last content, e.g. "
                               << files[*pending.begin()].path << "; end of the log:\n"
                               << lastLines(t.proc->Err(), 40);
  EXPECT_EQ(t.proc->Wait(0s), -1) << "the service must keep running";

  // Each copy is logged as "Copying file from SRC to DST" with the size it read just after.
  std::string log = t.proc->Err().substr(t.mark);
  std::vector<std::string> lines = StripLogPrefix(log);
  std::map<std::string, std::vector<uintmax_t>> copiedSizes;
  const std::string copying = "Copying file from ";
  const std::string info = "Source file info: ";
  for (size_t k = 0; k + 1 < lines.size(); k++) {
    if (!lines[k].starts_with(copying)) continue;
    std::string src = lines[k].substr(copying.size(), lines[k].find(" to ") - copying.size());
    ASSERT_TRUE(lines[k + 1].starts_with(info)) << lines[k + 1];
    std::string fields = lines[k + 1].substr(info.size());
    size_t sizeAt = fields.find(' ') + 1;
    copiedSizes[src].push_back(std::stoull(fields.substr(sizeAt, fields.find(' ', sizeAt))));
  }
  int badOrder = 0;
  for (const auto& f : files) {
    std::vector<uintmax_t> wanted;
    for (const auto& v : f.versions) wanted.push_back(v.size());
    const auto& got = copiedSizes[f.path.string()];
    // Every copy is of a version written, in the order written, each at most once; the last is
    // the last version (versions of one file never share a size).
    bool ok = !got.empty() && got.size() <= wanted.size() && got.back() == wanted.back();
    for (size_t k = 1; ok && k < got.size(); k++) {
      ok = std::find(wanted.begin(), wanted.end(), got[k - 1]) <
           std::find(wanted.begin(), wanted.end(), got[k]);
    }
    if (!ok && ++badOrder <= 5) {
      ADD_FAILURE() << f.path << " copied with sizes " << ::testing::PrintToString(got)
                    << ", written with sizes " << ::testing::PrintToString(wanted);
    }
  }
  EXPECT_EQ(badOrder, 0);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("File Deletion"); }),
            0);
}

TEST_F(WatcherFaultsTest, BurstOfTwoHundredFilesIsMirroredInOrderOnce) {
  runBurst(*this, 200, 50, 100ms);
}

TEST_F(WatcherFaultsTest, BurstOfTenThousandFilesIsMirroredInOrderOnce) {
  const char* longTests = std::getenv("VORN_LONG_TESTS");
  if (longTests == nullptr || std::string(longTests) != "1") {
    GTEST_SKIP() << "about ten minutes of polling rounds; set VORN_LONG_TESTS=1 to run it";
  }
  runBurst(*this, 10000, 500, 300ms);
}

// Folder permissions do not bind root, so as root the service runs as nobody over a tree it owns.
class UnreadableFolderTest : public WatcherFaultsTest {
 protected:
  void SetUp() override {
    WatcherFaultsTest::SetUp();
    locked = in / "locked";
    fs::create_directories(locked / "deeper");
    WriteFile(locked / "inside.txt", "x");
    if (::geteuid() == 0) {
      as = {kNobody, kNobody};
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
      }
      ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
  }

  // The run's status, skipping the test when the child could not take the unprivileged identity.
  int waitForEnd() {
    int status = proc->Wait(30s);
    if (status == 126) {
      skipReason = "cannot run the service as uid " + std::to_string(kNobody);
    }
    return status;
  }

  fs::path locked;
  RunAs as;
  std::string skipReason;
};

TEST_F(UnreadableFolderTest, SubfolderLockedWhileRunningIsFatal) {
  launch({}, as);
  if (proc->Wait(1s) == 126) GTEST_SKIP() << "cannot run the service as uid " << kNobody;
  waitUntilWatching();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  int status = waitForEnd();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  EXPECT_EQ(status, 1) << proc->Err();
  auto lines = StripLogPrefix(proc->Err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "open " + locked.string() + ": permission denied");
}

TEST_F(UnreadableFolderTest, SubfolderLockedAtStartIsFatal) {
  ASSERT_EQ(::chmod((locked / "deeper").c_str(), 0), 0);
  launch({}, as);
  int status = waitForEnd();
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  EXPECT_EQ(status, 1) << proc->Err();
  auto lines = StripLogPrefix(proc->Err());
  ASSERT_GE(lines.size(), 2u) << proc->Err();
  EXPECT_EQ(lines[lines.size() - 2], "Starting to watch folders: [" + in.string() + "]");
  EXPECT_EQ(lines.back(), "open " + (locked / "deeper").string() + ": permission denied");
}

}  // namespace
}  // namespace vorn::testing
