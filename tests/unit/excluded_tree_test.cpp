// The watcher with exclude patterns: an excluded entry is left out whole. Nothing beneath an
// excluded folder is listed, reported or watched (the kernel's watches are counted on the
// watcher's own inotify descriptor), and a saved reference loses what is excluded now.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "watch/exclude_set.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Kernel watches held by the process's inotify descriptors ("inotify wd:" lines of fdinfo).
int inotifyWatches() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

class ExcludedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-excl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string p(const std::string& rel) const { return root + "/" + rel; }
  void write(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(p(rel)).parent_path());
    std::ofstream(p(rel)) << content;
  }
  // Old times everywhere, so that any later change moves them.
  void age() {
    struct timespec ts[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (auto& e : fs::recursive_directory_iterator(root)) {
      ::utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    ::utimensat(AT_FDCWD, root.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  std::shared_ptr<const ExcludeSet> excludes(const std::string& folder,
                                             const std::vector<std::string>& lines) {
    IgnoreRules rules;
    for (const auto& l : lines) {
      auto parsed = ParseIgnorePattern(l);
      EXPECT_TRUE(parsed && *parsed) << l;
      if (parsed && *parsed) rules.Add(**parsed);
    }
    auto set = std::make_shared<ExcludeSet>();
    set->Add(folder, std::move(rules));
    return set;
  }
  // The round's events as "Create rel" and the like.
  std::set<std::string> round(TreeWatcher& w) {
    std::set<std::string> out;
    auto st = w.Round([&](const FileEvent& e) {
      static const char* names[] = {"Create", "Write", "Remove", "Rename", "Chmod", "Move"};
      std::string rel = e.Path == root ? "." : e.Path.substr(root.size() + 1);
      out.insert(std::string(names[static_cast<int>(e.Op)]) + " " + rel);
      return true;
    });
    EXPECT_TRUE(st) << st.error().text;
    return out;
  }
  // A folder of many entries that must cost nothing.
  void heavyFolder(const std::string& rel) {
    for (int i = 0; i < 20; ++i) write(rel + "/pkg" + std::to_string(i) + "/index.js");
  }

  std::string root;
};

TEST_F(ExcludedTreeTest, ExcludedFoldersAreNeitherListedNorWatchedNorReported) {
  for (WatchMode mode : {WatchMode::kPoll, WatchMode::kAuto}) {
    SCOPED_TRACE(mode == WatchMode::kAuto ? "auto" : "poll");
    TearDown();
    SetUp();
    write("src/a.c");
    write("x.tmp");
    write("keep.tmp");
    heavyFolder("node_modules");
    heavyFolder("src/node_modules");
    write("build/out.o");
    write("src/build/out.o");
    age();
    const int before = inotifyWatches();
    TreeWatcher w(2);
    w.SetWatchMode(mode);
    w.AddNameFilter(WatchedName);
    w.SetExcludes(excludes(root, {"node_modules/", "*.tmp", "!keep.tmp", "/build/"}));
    ASSERT_TRUE(w.AddRecursive(root));
    // The root, src, src/a.c, keep.tmp, src/build and its out.o.
    EXPECT_EQ(w.ReferenceEntries(), 6u);
    EXPECT_TRUE(round(w).empty());
    if (mode == WatchMode::kAuto) {
      // The root, src and src/build: not one of the 44 excluded folders.
      EXPECT_EQ(inotifyWatches() - before, 3);
    }

    write("node_modules/pkg3/new.js");
    write("node_modules/pkg4/index.js", "changed");
    fs::remove_all(p("src/node_modules/pkg5"));
    write("y.tmp");
    write("keep.tmp", "changed");
    write("deep/node_modules/z/late.js");
    write("build/late.o");
    EXPECT_EQ(round(w), (std::set<std::string>{"Write .", "Write keep.tmp", "Create deep"}));
    if (mode == WatchMode::kAuto) {
      EXPECT_EQ(inotifyWatches() - before, 4);  // and deep
    }
    EXPECT_TRUE(round(w).empty());
  }
}

TEST_F(ExcludedTreeTest, EachFolderHasItsOwnPatterns) {
  write("a/old.log");
  write("b/old.log");
  age();
  IgnoreRules logs;
  logs.Add(**ParseIgnorePattern("*.log"));
  auto set = std::make_shared<ExcludeSet>();
  set->Add(p("a"), std::move(logs));
  TreeWatcher w(1);
  w.SetExcludes(set);
  ASSERT_TRUE(w.AddRecursive(p("a")));
  ASSERT_TRUE(w.AddRecursive(p("b")));
  write("a/new.log");
  write("b/new.log");
  EXPECT_EQ(round(w), (std::set<std::string>{"Write a", "Write b", "Create b/new.log"}));
}

// Durable mode saves the listing: what it held and is excluded now must not come back as
// removals, which would delete the copies.
TEST_F(ExcludedTreeTest, ASavedReferenceLosesWhatIsExcludedNow) {
  write("src/a.c");
  heavyFolder("node_modules");
  write("notes.tmp");
  age();
  std::vector<std::string> paths;
  std::vector<ListedEntry> saved;
  {
    TreeWatcher before(1);
    ASSERT_TRUE(before.AddRecursive(root));
    before.VisitReference([&](const ListedEntry& e) {
      paths.emplace_back(e.path);
      saved.push_back(e);
    });
  }
  for (size_t i = 0; i < saved.size(); ++i) saved[i].path = paths[i];
  ASSERT_GT(saved.size(), 40u);

  TreeWatcher after(1);
  after.SetExcludes(excludes(root, {"node_modules/", "*.tmp"}));
  ASSERT_TRUE(after.AddRecursive(root));
  ASSERT_TRUE(after.SeedReference(saved));
  EXPECT_TRUE(round(after).empty());
  fs::remove(p("notes.tmp"));
  fs::remove_all(p("node_modules"));
  EXPECT_EQ(round(after), (std::set<std::string>{"Write ."}));
}

}  // namespace
}  // namespace vorn
