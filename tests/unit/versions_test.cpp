// The versions folder: how a version is named and read back, how Keep moves an entry (a file, a
// link, a folder's files) into it, and how the index lets the prune remove only old versions,
// even when the index is damaged or missing.
#include "mirror/versions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "base/checksum.h"
#include "base/flush.h"
#include "log_capture.h"
#include "process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kDay = 86400;
// 2026-12-17 10:15:00 UTC.
constexpr int64_t kT = 1797502500;

TEST(VersionNameTest, TimeGoesBeforeTheExtensionAndReadsBack) {
  struct Row {
    const char* name;
    int n;
    const char* version;
  };
  const Row rows[] = {
      {"report.txt", 1, "report~20261217-101500.txt"},
      {"README", 1, "README~20261217-101500"},
      {".bashrc", 1, ".bashrc~20261217-101500"},
      {".config.json", 1, ".config~20261217-101500.json"},
      {"a.tar.gz", 1, "a.tar~20261217-101500.gz"},
      {"ends.", 1, "ends.~20261217-101500"},
      {"..x", 1, ".~20261217-101500.x"},
      {"report.txt", 2, "report~20261217-101500-2.txt"},
      {"a~20261217-101500.txt", 1, "a~20261217-101500~20261217-101500.txt"},
      {"x.b~c", 12, "x~20261217-101500-12.b~c"},
      {"with space 'q'\nline", 1, "with space 'q'\nline~20261217-101500"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(VersionName(r.name, kT, r.n), r.version);
    auto back = ParseVersionName(r.version);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->original, r.name);
    EXPECT_EQ(back->time, kT);
    EXPECT_EQ(back->n, r.n);
  }
}

TEST(VersionNameTest, NamesThatAreNoVersionsAreRefused) {
  for (const char* name :
       {"report.txt", "report~2026.txt", "report~20261317-101500.txt",
        "report~20261217-101500-1.txt", "report~20261217-101500-02.txt",
        "report~20261217-101500.a.b", "~20261217-101500", ".versions-index",
        "report~20261217-101500x", "a.~20261217-101500b", "before~19691231-235959"}) {
    EXPECT_FALSE(ParseVersionName(name)) << name;
  }
}

class VersionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mirror / "in" / "sub");
    fs::create_directories(versions);
  }
  std::unique_ptr<VersionStore> open(int64_t keepDays = 30) {
    auto s = std::make_unique<VersionStore>(versions.string(), mirror.string(), keepDays,
                                            [this] { return clock; });
    EXPECT_TRUE(s->Open());
    return s;
  }
  // Every file and link beneath the versions folder, relative to it; the index left out.
  std::set<std::string> kept() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(versions)) {
      if (fs::is_directory(e.symlink_status()) || e.path().filename() == ".versions-index") {
        continue;
      }
      out.insert(e.path().lexically_relative(versions).string());
    }
    return out;
  }
  // A version made by hand (as an earlier run would have left it), at relDir, of name at t.
  void plant(const std::string& relDir, const std::string& name, int64_t t) {
    fs::create_directories(versions / relDir);
    WriteFile(versions / relDir / VersionName(name, t), "old");
  }

  TempDir dir;
  fs::path mirror = dir.path() / "mirror", versions = dir.path() / "versions";
  int64_t clock = kT;
};

TEST_F(VersionStoreTest, KeepMovesFilesLinksAndAFoldersFilesEachToItsOwnPlace) {
  auto store = open();
  WriteFile(mirror / "in" / "report.txt", "v1");
  ASSERT_TRUE(store->Keep((mirror / "in" / "report.txt").string()));
  // The same name again in the same second takes a counter; nothing there keeps nothing.
  WriteFile(mirror / "in" / "report.txt", "v2");
  ASSERT_TRUE(store->Keep((mirror / "in" / "report.txt").string()));
  ASSERT_TRUE(store->Keep((mirror / "in" / "report.txt").string()));
  fs::create_symlink("target text", mirror / "in" / "link");
  ASSERT_TRUE(store->Keep((mirror / "in" / "link").string()));
  WriteFile(mirror / "in" / "sub" / "a", "a");
  fs::create_directories(mirror / "in" / "sub" / "deep");
  WriteFile(mirror / "in" / "sub" / "deep" / ".b.txt", "b");
  ASSERT_TRUE(store->Keep((mirror / "in" / "sub").string()));

  EXPECT_EQ(kept(), (std::set<std::string>{"in/report~20261217-101500.txt",
                                           "in/report~20261217-101500-2.txt",
                                           "in/link~20261217-101500", "in/sub/a~20261217-101500",
                                           "in/sub/deep/.b~20261217-101500.txt"}));
  EXPECT_EQ(ReadFile(versions / "in" / "report~20261217-101500.txt"), "v1");
  EXPECT_EQ(ReadFile(versions / "in" / "report~20261217-101500-2.txt"), "v2");
  EXPECT_EQ(fs::read_symlink(versions / "in" / "link~20261217-101500"), "target text");
  EXPECT_FALSE(fs::exists(mirror / "in" / "report.txt"));
  // The folders stay for the removal that follows; their files are gone from the mirror.
  EXPECT_TRUE(fs::is_empty(mirror / "in" / "sub" / "deep"));
}

// Every flush as (what, the path of the descriptor), in order.
std::vector<std::pair<FlushKind, std::string>> flushes;
int recordFlush(FlushKind kind, int fd) {
  std::error_code ec;
  flushes.emplace_back(kind, fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
  return 0;
}

// The version's new place is flushed before the mirror folder it left (a power cut between must
// not lose both), with its index line; a folder's files cost one flush of each folder, not one
// per file.
TEST_F(VersionStoreTest, KeepFlushesTheVersionBeforeTheFolderItLeftOncePerFolder) {
  auto store = open();
  WriteFile(mirror / "in" / "one.txt", "1");
  for (const char* n : {"a", "b", "c"}) WriteFile(mirror / "in" / "sub" / n, n);
  const std::string index = (versions / ".versions-index").string();
  for (const auto& [path, versionsFolder, mirrorFolder] :
       {std::tuple{mirror / "in" / "one.txt", versions / "in", mirror / "in"},
        std::tuple{mirror / "in" / "sub", versions / "in" / "sub", mirror / "in" / "sub"}}) {
    SCOPED_TRACE(path.string());
    flushes.clear();
    SetFlushForTesting(recordFlush);
    const Status kept = store->Keep(path.string());
    SetFlushForTesting(nullptr);
    ASSERT_TRUE(kept);
    auto at = [&](FlushKind kind, const fs::path& p) {
      std::vector<size_t> out;
      for (size_t i = 0; i < flushes.size(); ++i) {
        if (flushes[i].first == kind && flushes[i].second == p.string()) out.push_back(i);
      }
      return out;
    };
    const auto version = at(FlushKind::kFolder, versionsFolder);
    const auto left = at(FlushKind::kFolder, mirrorFolder);
    const auto line = at(FlushKind::kFileData, index);
    ASSERT_EQ(version.size(), 1u);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_LT(version[0], left[0]);
    EXPECT_LT(line[0], left[0]);
  }
}

TEST_F(VersionStoreTest, KeepNeverFollowsALinkInsideTheMirror) {
  auto store = open();
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  WriteFile(elsewhere / "secret", "s");
  fs::create_directory_symlink(elsewhere, mirror / "in" / "lnk");
  // The link itself is kept, never what lies behind it.
  ASSERT_TRUE(store->Keep((mirror / "in" / "lnk").string()));
  EXPECT_TRUE(fs::exists(elsewhere / "secret"));
  EXPECT_EQ(kept(), (std::set<std::string>{"in/lnk~20261217-101500"}));
  fs::create_directory_symlink(elsewhere, mirror / "in" / "lnk");
  EXPECT_FALSE(store->Keep((mirror / "in" / "lnk" / "secret").string()));
  EXPECT_TRUE(fs::exists(elsewhere / "secret"));
}

TEST_F(VersionStoreTest, PruneRemovesOnlyVersionsOlderThanTheKeptDays) {
  auto store = open(30);
  WriteFile(mirror / "in" / "old.txt", "o");
  clock = kT - 40 * kDay;
  ASSERT_TRUE(store->Keep((mirror / "in" / "old.txt").string()));
  WriteFile(mirror / "in" / "sub" / "young.txt", "y");
  clock = kT - 29 * kDay;
  ASSERT_TRUE(store->Keep((mirror / "in" / "sub" / "young.txt").string()));
  WriteFile(mirror / "in" / "sub" / "gone.txt", "g");
  clock = kT - 31 * kDay;
  ASSERT_TRUE(store->Keep((mirror / "in" / "sub" / "gone.txt").string()));
  clock = kT;
  auto pruned = store->Prune();
  ASSERT_TRUE(pruned);
  // In index order: the head is old, then a young one stops the prune. The one older than 30
  // days after it waits until the young one before it is old too.
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(kept().count("in/old~20261118-101500.txt"), 0u);
  EXPECT_EQ(kept().size(), 2u);
  clock = kT + 2 * kDay;
  ASSERT_TRUE(store->Prune());
  EXPECT_TRUE(kept().empty());
  // Emptied folders go with their last version.
  EXPECT_FALSE(fs::exists(versions / "in"));
}

// The index is rewritten from the folder when it is missing or damaged, and a damaged line never
// removes a young version: each version's own name says when it was made.
TEST_F(VersionStoreTest, AMissingOrDamagedIndexIsWrittenAnewAndRemovesNothingYoung) {
  plant("in", "old.txt", kT - 60 * kDay);
  plant("in/sub", "young.txt", kT - kDay);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool warned;
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, false},
      {"garbled line",
       [](const fs::path& index) {
         std::string t = ReadFile(index);
         t[t.size() / 3] ^= 1;
         WriteFile(index, t);
       },
       true},
      {"cut short",
       [](const fs::path& index) {
         std::string t = ReadFile(index);
         WriteFile(index, t.substr(0, t.size() - 3));
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(versions / ".versions-index");
    { open(); }  // writes the index from the folder
    r.damage(versions / ".versions-index");
    if (std::string(r.name) == "missing") fs::remove(versions / ".versions-index");
    testing::LogCapture log;
    clock = kT - 40 * kDay;  // nothing is old yet
    auto store = open(30);
    const std::string warning =
        "Warning: versions index " + (versions / ".versions-index").string() + " is damaged";
    bool warned = false;
    for (const auto& l : log.Lines()) warned = warned || l.starts_with(warning);
    EXPECT_EQ(warned, r.warned);
    ASSERT_TRUE(store->Prune());
    EXPECT_EQ(kept().size(), 2u);
    clock = kT;
  }
  auto store = open(30);
  auto pruned = store->Prune();
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(kept(), (std::set<std::string>{"in/sub/" + VersionName("young.txt", kT - kDay)}));
}

// A line that is whole and says a young version is old (written by hand, or by a clock that
// was wrong) removes nothing: the version's name is the judge.
TEST_F(VersionStoreTest, AnIndexLineThatCallsAYoungVersionOldRemovesNothing) {
  plant("in", "young.txt", kT - kDay);
  { open(); }
  // The line's time, made old, with a checksum that matches it.
  const std::string rel = "in/" + VersionName("young.txt", kT - kDay);
  std::string hex;
  for (unsigned char c : rel) hex += fmt::format("{:02x}", c);
  const std::string body = fmt::format("{} {}", kT - 90 * kDay, hex);
  WriteFile(versions / ".versions-index", fmt::format("{} {:016x}\n", body, Checksum64(body)));
  auto store = open(30);
  ASSERT_TRUE(store->Prune());
  EXPECT_EQ(kept(), (std::set<std::string>{rel}));
}

}  // namespace
}  // namespace vorn
