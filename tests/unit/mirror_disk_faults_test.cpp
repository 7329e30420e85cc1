// The local mirror on a destination that cannot take a change: a full file system (a small
// tmpfs, or a file size limit) and a read-only one (a read-only tmpfs, or folders without write
// permission). The error is logged, the source is untouched, the mirror keeps what it had with
// no temporary file left, and mirroring works again once the destination can take writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fault_env.h"
#include "mirror/local_mirror.h"
#include "log_capture.h"
#include "mirror_helpers.h"
#include "process.h"

namespace vorn {
namespace {

using testing::EventFor;

namespace fs = std::filesystem;
using testing::LogCapture;

// Every entry below a folder, relative to it: folders end in "/", files map to their bytes.
// Hidden temporary files and unnamed ones that were linked in would show up here.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = testing::ReadFile(e.path());
    }
  }
  return out;
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return 0;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

// A watched tree <tmp>/data (the working directory) mirrored into <tmp>/mirror.
class MirrorDiskFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = tmp.str() + "/data";
    dst = tmp.str() + "/mirror";
    fs::create_directories(work + "/in");
    fs::create_directories(dst);
  }

  std::string W(const std::string& rel) const { return work + "/" + rel; }
  std::string M(const std::string& rel) const { return dst + "/" + rel; }

  // Runs one event and returns the last line it logged.
  std::string Run(const FileEvent& ev) {
    log.Clear();
    (void)executeFilesystemOperation(ev, dst, work);  // the test reads the log line
    auto lines = log.Lines();
    return lines.empty() ? "" : lines.back();
  }

  testing::TempDir tmp;
  LogCapture log;
  std::string work, dst;
};

TEST_F(MirrorDiskFaultsTest, FullDestinationKeepsThePreviousCopyAndRecovers) {
  struct Case {
    const char* name;
    bool tmpfs;           // else a file size limit
    std::string wantWhy;  // the system's reason in the logged error
    bool refused;         // logged as a refusal of the file ("Not copied: <source>: ...")
  } cases[] = {
      {"file size limit", false, "file too large", true},
      // Last: a skip for want of mount permission leaves the other case done.
      {"full tmpfs", true, "no space left on device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst);
    fs::create_directories(dst);
    std::unique_ptr<testing::TmpfsMount> mount;
    if (c.tmpfs) {
      mount = std::make_unique<testing::TmpfsMount>(dst, "4m");
      if (!mount->error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mount->error();
      }
    }
    fs::create_directories(M("in"));
    testing::WriteFile(W("in/a.txt"), "first version");
    ASSERT_EQ(Run(EventFor(EventOp::Create, W("in/a.txt"))),
              "Source file is a regular file, can stat?");
    ASSERT_EQ(testing::ReadFile(M("in/a.txt")), "first version");

    // The source grows past what the destination can take.
    const std::string big(1 << 20, 'b');
    testing::WriteFile(W("in/a.txt"), big);
    testing::WriteFile(W("in/new.bin"), big);
    const auto sourceBefore = treeOf(work);
    const auto mirrorBefore = treeOf(dst);
    const size_t fdsBefore = testing::OpenFdCount();
    {
      std::unique_ptr<testing::ScopedFileSizeLimit> limit;
      if (c.tmpfs) {
        // Leave less room than the new version needs.
        testing::WriteFile(M("filler"), std::string(freeBytes(dst) - (256 << 10), 'f'));
      } else {
        limit = std::make_unique<testing::ScopedFileSizeLimit>(256 << 10);
        ASSERT_EQ(limit->error(), "");
      }
      const uint64_t freeBefore = freeBytes(dst);
      for (const char* f : {"in/a.txt", "in/new.bin"}) {
        const std::string error = "write " + M(f) + ": " + c.wantWhy;
        EXPECT_EQ(
            Run(EventFor(f == std::string("in/a.txt") ? EventOp::Write : EventOp::Create, W(f))),
            c.refused ? "Not copied: " + W(f) + ": " + error : error);
      }
      // The space the failed copies took is given back: nothing unnamed is still held open.
      // (Only the test's own tmpfs is quiet enough to compare.)
      if (c.tmpfs) {
        EXPECT_EQ(freeBytes(dst), freeBefore);
      }
      if (c.tmpfs) fs::remove(M("filler"));
    }
    EXPECT_EQ(testing::OpenFdCount(), fdsBefore);
    EXPECT_EQ(treeOf(work), sourceBefore);
    EXPECT_EQ(treeOf(dst), mirrorBefore);
    EXPECT_EQ(testing::ReadFile(M("in/a.txt")), "first version");

    // Space is back: the next events mirror as usual.
    EXPECT_EQ(Run(EventFor(EventOp::Write, W("in/a.txt"))),
              "Source file is a regular file, can stat?");
    EXPECT_EQ(Run(EventFor(EventOp::Create, W("in/new.bin"))),
              "Source file is a regular file, can stat?");
    EXPECT_EQ(testing::ReadFile(M("in/a.txt")), big);
    EXPECT_EQ(testing::ReadFile(M("in/new.bin")), big);
  }
}

TEST_F(MirrorDiskFaultsTest, ReadOnlyDestinationChangesNothing) {
  struct Case {
    const char* name;
    bool tmpfs;  // read-only mount; else folders without write permission
    std::string wantWhy;
  } cases[] = {
      {"no write permission", false, "permission denied"},
      // Last: a skip for want of mount permission leaves the other case done.
      {"read-only tmpfs", true, "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dst);
    fs::create_directories(dst);
    std::unique_ptr<testing::TmpfsMount> mount;
    if (c.tmpfs) {
      mount = std::make_unique<testing::TmpfsMount>(dst, "4m");
      if (!mount->error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mount->error();
      }
    }
    fs::create_directories(M("in/sub"));
    testing::WriteFile(M("in/a.txt"), "mirrored before");
    testing::WriteFile(M("in/gone.txt"), "still here");
    testing::WriteFile(W("in/a.txt"), "changed since");
    testing::WriteFile(W("in/new.txt"), "new");
    fs::create_directories(W("in/newdir"));
    const auto sourceBefore = treeOf(work);
    const auto mirrorBefore = treeOf(dst);
    {
      std::unique_ptr<testing::ScopedNoPermissionOverride> noOverride;
      if (c.tmpfs) {
        ASSERT_TRUE(mount->SetReadOnly(true)) << mount->error();
      } else {
        fs::permissions(M("in"),
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        noOverride = std::make_unique<testing::ScopedNoPermissionOverride>();
        ASSERT_EQ(noOverride->error(), "");
      }
      struct Step {
        FileEvent event;
        std::string wantLast;
      } steps[] = {
          {EventFor(EventOp::Write, W("in/a.txt")), "open " + M("in/a.txt") + ": " + c.wantWhy},
          {EventFor(EventOp::Create, W("in/new.txt")),
           "open " + M("in/new.txt") + ": " + c.wantWhy},
          {EventFor(EventOp::Create, W("in/newdir")), "mkdir " + M("in/newdir") + ": " + c.wantWhy},
          {EventFor(EventOp::Remove, W("in/gone.txt")),
           "Couldnt delete regular file: " + M("in/gone.txt")},
          {EventFor(EventOp::Rename, W("in/b.txt"), W("in/a.txt")),
           "There was a problem while renaming a regular file"},
      };
      for (const auto& s : steps) EXPECT_EQ(Run(s.event), s.wantLast) << s.event.Path;
    }
    EXPECT_EQ(treeOf(work), sourceBefore);
    EXPECT_EQ(treeOf(dst), mirrorBefore);

    // Writable again: the same change goes through.
    if (c.tmpfs) {
      ASSERT_TRUE(mount->SetReadOnly(false)) << mount->error();
    } else {
      fs::permissions(M("in"), fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_EQ(Run(EventFor(EventOp::Write, W("in/a.txt"))),
              "Source file is a regular file, can stat?");
    EXPECT_EQ(testing::ReadFile(M("in/a.txt")), "changed since");
  }
}

}  // namespace
}  // namespace vorn
