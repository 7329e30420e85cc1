// Copies put in place together: each keeps what a single copy promises (nothing replaced before
// its data is flushed, nothing left behind), with one flush for the whole batch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/flush.h"
#include "log_capture.h"
#include "mirror/file_ops.h"
#include "process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class CopyBatchTest : public ::testing::Test {
 protected:
  // dst/sub has to exist beforehand, because Add refuses a destination whose folder is missing.
  void SetUp() override {
    fs::create_directories(src);
    fs::create_directories(dst / "sub");
  }
  // Sorted because directory iteration has no fixed order. Nothing is filtered out, so a temporary
  // file left in the folder makes a comparison fail.
  std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay above src and dst: members are initialised in declaration order, and both paths are
  // built from it.
  TempDir dir;
  fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  LogCapture log;
};

TEST_F(CopyBatchTest, NothingIsReplacedBeforeCommitAndEverythingAfter) {
  WriteFile(dst / "a", "old a");
  CopyBatch batch;
  for (const char* name : {"a", "b", "sub/c"}) {
    WriteFile(src / fs::path(name).filename(), std::string("new ") + name);
    ASSERT_TRUE(batch.Add(src / fs::path(name).filename(), dst / name));
  }
  // Add has succeeded three times, yet the destination still shows the old state; the change comes
  // with Commit.
  EXPECT_EQ(ReadFile(dst / "a"), "old a");
  EXPECT_FALSE(fs::exists(dst / "b"));
  EXPECT_EQ(batch.Size(), 3u);

  auto results = batch.Commit();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text;
  EXPECT_EQ(ReadFile(dst / "a"), "new a");
  EXPECT_EQ(ReadFile(dst / "b"), "new b");
  EXPECT_EQ(ReadFile(dst / "sub" / "c"), "new sub/c");
  EXPECT_EQ(namesIn(dst), (std::vector<std::string>{"a", "b", "sub"}));
  // Commit also empties the batch.
  EXPECT_EQ(batch.Size(), 0u);
  // Each copy logs as a single copy does.
  EXPECT_TRUE(log.Has("Copying file from " + (src / "b").string() + " to " + (dst / "b").string()));
}

TEST_F(CopyBatchTest, ADroppedBatchLeavesNothingBehind) {
  WriteFile(src / "x", "x");
  {
    // The inner scope destroys the batch without a Commit, and its destructor has to remove
    // whatever Add prepared.
    CopyBatch batch;
    ASSERT_TRUE(batch.Add(src / "x", dst / "x"));
  }
  EXPECT_EQ(namesIn(dst), std::vector<std::string>{"sub"});
}

// Refused copies take no place in the results: of three Add calls two fail, and Commit returns one
// entry. An index into the results therefore counts accepted copies, not calls.
TEST_F(CopyBatchTest, AFailedAddIsReportedAndTheRestCommitted) {
  WriteFile(src / "ok", "ok");
  CopyBatch batch;
  auto missing = batch.Add(src / "missing", dst / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "stat " + (src / "missing").string() + ": no such file or directory");
  auto noFolder = batch.Add(src / "ok", dst / "nofolder" / "ok");
  ASSERT_FALSE(noFolder);
  ASSERT_TRUE(batch.Add(src / "ok", dst / "ok"));
  auto results = batch.Commit();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(ReadFile(dst / "ok"), "ok");
}

TEST_F(CopyBatchTest, KeepTimeCopiesTheSourceModificationTime) {
  WriteFile(src / "t", "t");
  // The nanoseconds are set as well, so a copy that kept whole seconds would fail. The second
  // element is the modification time.
  struct timespec ts[2] = {{1'500'000'000, 123'456'789}, {1'500'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "t").c_str(), ts, 0), 0);
  CopyBatch batch(CopyOptions{.keepTime = true});
  ASSERT_TRUE(batch.Add(src / "t", dst / "t"));
  ASSERT_TRUE(batch.Commit()[0]);
  ASSERT_TRUE(CopyFile(src / "t", dst / "single", CopyOptions{.keepTime = true}));
  ASSERT_TRUE(CopyFile(src / "t", dst / "plain"));
  for (const char* name : {"t", "single"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dst / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789) << name;
  }
  struct stat plain {};
  ASSERT_EQ(::stat((dst / "plain").c_str(), &plain), 0);
  // Without keepTime the copy carries the time it was made, which is later than the source's.
  EXPECT_GT(plain.st_mtim.tv_sec, 1'500'000'000);
}

int fileSystemSyncs = 0;
int failingFileSystemSync(int) {
  ++fileSystemSyncs;
  errno = EIO;
  return -1;
}

// The batch's one flush of the file system comes before any rename: when it fails, no old file
// is replaced and no new one appears.
TEST_F(CopyBatchTest, TheFileSystemIsFlushedBeforeAnyCopyIsPutInPlace) {
  WriteFile(dst / "a", "old a");
  WriteFile(src / "a", "new a");
  WriteFile(src / "b", "new b");
  CopyBatch batch;
  ASSERT_TRUE(batch.Add(src / "a", dst / "a"));
  ASSERT_TRUE(batch.Add(src / "b", dst / "b"));
  fileSystemSyncs = 0;
  // Installed after both Add calls, so the failure hits Commit alone.
  SetFileSystemSyncForTesting(failingFileSystemSync);
  auto results = batch.Commit();
  // Reset before the checks: ASSERT_EQ returns from the test when it fails, which would leave the
  // failing sync in place for later tests.
  SetFileSystemSyncForTesting(nullptr);
  EXPECT_EQ(fileSystemSyncs, 1);
  ASSERT_EQ(results.size(), 2u);
  // One failed flush fails both copies, since neither can be shown to have reached the disk.
  for (const auto& r : results) EXPECT_FALSE(r);
  EXPECT_EQ(ReadFile(dst / "a"), "old a");
  EXPECT_EQ(namesIn(dst), (std::vector<std::string>{"a", "sub"}));
}

}  // namespace
}  // namespace vorn
