// What is synced, through the built binary: exclude patterns (the excluded subtree gives no
// event and takes no kernel watch, negation, per-mapping patterns, excluding later keeps the
// copies and drops what was pending for them), names in any script, -check-path, and
// "keepModes".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "process.h"
#include "state/pending_journal.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kernel watches the process holds: "inotify wd:" lines of its inotify descriptors.
int inotifyWatches(pid_t pid) {
  int count = 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ExcludesRunTest : public WatchRunFixture {
 protected:
  void SetUp() override {
    WatchRunFixture::SetUp();
    other = data / "other";
    fs::create_directories(other);
    fs::create_directories(mirror / "other");
    ::umask(022);
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }

  // Two mappings: in (with inKeys) and other, plus top-level keys.
  void configure(const std::string& topKeys, const std::string& inKeys = "") {
    WriteFile(dir.path() / "config.json",
              R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + mirror.string() + "\"" +
                  topKeys + R"(, "vornCloud": {"bucketMappings": [{"folder": ")" + in.string() +
                  "\"" + inKeys + R"(}, {"folder": ")" + other.string() + R"("}]}})");
  }

  // Drops probe files until one is reported: from then on every change is seen. Then a second
  // file, so that the probe's own events are behind us.
  void waitUntilWatching() {
    fs::path probe = in / "probe";
    bool seen = WaitFor(
        [&] {
          WriteFile(probe, "p");
          fs::last_write_time(probe, fs::file_time_type::clock::now());
          return WaitFor([&] { return logHas("File Event Detected: " + probe.string()); }, 700ms);
        },
        30s);
    ASSERT_TRUE(seen) << "pid " << proc->Pid() << ": " << proc->Err();
    settle();
  }
  // A file dropped now is handled after every change made before it.
  void settle() {
    fs::path marker = in / ("settled" + std::to_string(++settles));
    drop(marker, "s");
    ASSERT_TRUE(waitLog("File Event Detected: " + marker.string())) << proc->Err();
  }
  bool reported(const fs::path& p) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
      return l.starts_with("File Event Detected: " + p.string());
    });
  }

  fs::path other;
  int settles = 0;
};

TEST_F(ExcludesRunTest, AnExcludedSubtreeGivesNoEventAndTakesNoWatch) {
  for (int i = 0; i < 30; ++i)
    fs::create_directories(in / "node_modules" / ("p" + std::to_string(i)) / "lib");
  fs::create_directories(in / "src");
  fs::create_directories(other / "node_modules");
  // What exists at the start is not copied: the mirror has its folders already.
  fs::create_directories(mirror / "in" / "src");
  fs::create_directories(mirror / "other" / "node_modules");
  configure(R"(, "exclude": ["*.tmp", "!keep.tmp"])", R"(, "exclude": ["node_modules/"])");
  launch();
  waitUntilWatching();
  EXPECT_TRUE(logHas("Excluding under " + in.string() + ": *.tmp, !keep.tmp, node_modules/"));
  EXPECT_TRUE(logHas("Excluding under " + other.string() + ": *.tmp, !keep.tmp"));
  // in, in/src, other, other/node_modules: none of the 61 excluded folders.
  EXPECT_EQ(inotifyWatches(proc->Pid()), 4);

  drop(in / "node_modules" / "p3" / "lib" / "x.js", "x");
  drop(in / "node_modules" / "new.js", "x");
  drop(in / "src" / "a.tmp", "x");
  drop(in / "src" / "keep.tmp", "k");
  drop(in / "src" / "main.c", "m");
  drop(other / "node_modules" / "y.js", "y");
  ASSERT_TRUE(WaitFor([&] {
    return fs::exists(mirror / "in" / "src" / "main.c") &&
           fs::exists(mirror / "in" / "src" / "keep.tmp") &&
           fs::exists(mirror / "other" / "node_modules" / "y.js");
  })) << proc->Err();
  settle();
  EXPECT_FALSE(reported(in / "node_modules"));
  EXPECT_FALSE(reported(in / "src" / "a.tmp"));
  EXPECT_FALSE(fs::exists(mirror / "in" / "node_modules"));
  EXPECT_FALSE(fs::exists(mirror / "in" / "src" / "a.tmp"));
  EXPECT_EQ(inotifyWatches(proc->Pid()), 4);
}

TEST_F(ExcludesRunTest, NamesInAnyScriptAreSyncedAndLeftoversAreNot) {
  configure("");
  launch();
  waitUntilWatching();
  const std::vector<std::string> synced = {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1",  // Αθήνα
                                           "\xe5\x86\x99\xe7\x9c\x9f",                  // 写真
                                           "cafe\xcc\x81"};  // with a combining accent
  const std::vector<std::string> skipped = {"a~", "b#", "c "};
  for (const auto& n : skipped) drop(in / n, n);
  for (const auto& n : synced) drop(in / n, n);
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(synced.begin(), synced.end(),
                       [&](const std::string& n) { return fs::exists(mirror / "in" / n); });
  })) << proc->Err();
  settle();
  for (const auto& n : synced) EXPECT_EQ(ReadFile(mirror / "in" / n), n);
  for (const auto& n : skipped) {
    EXPECT_FALSE(reported(in / n)) << n;
    EXPECT_FALSE(fs::exists(mirror / "in" / n)) << n;
  }
}

// A copy made before its pattern was added stays: the saved listing holds the file, and
// leaving it out must not turn into a removal, neither at the start nor when the file goes.
TEST_F(ExcludesRunTest, ExcludingLaterKeepsTheCopies) {
  const std::string state = R"(, "stateDir": ")" + (dir.path() / "state").string() + "\"";
  configure(state);
  launch();
  waitUntilWatching();
  drop(in / "trace.log", "t");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "trace.log"); })) << proc->Err();
  settle();
  ::kill(proc->Pid(), SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();

  configure(state + R"(, "exclude": ["*.log"])");
  launch();
  waitUntilWatching();
  fs::remove(in / "trace.log");
  settle();
  settle();
  EXPECT_FALSE(reported(in / "trace.log")) << proc->Err();
  EXPECT_TRUE(fs::exists(mirror / "in" / "trace.log"));
}

// What an earlier run left pending for a path excluded since is dropped at the start, as the
// pattern would have kept it from being pending: not copied, not removed, not retried.
TEST_F(ExcludesRunTest, WhatWasPendingForAPathExcludedSinceIsDroppedAtTheStart) {
  const std::string state = R"(, "stateDir": ")" + (dir.path() / "state").string() + "\"";
  configure(state);
  launch();
  waitUntilWatching();
  ::kill(proc->Pid(), SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();
  fs::create_directories(in / "build");
  WriteFile(in / "build" / "x.o", "object");
  WriteFile(in / "a.txt", "a");
  WriteFile(mirror / "in" / "old.o", "kept");
  {
    auto journal = PendingJournal::Open((dir.path() / "state" / "pending").string());
    ASSERT_TRUE(journal) << journal.error().text;
    ASSERT_TRUE((*journal)->Add((in / "build" / "x.o").string()));
    ASSERT_TRUE((*journal)->Add((in / "a.txt").string()));
    ASSERT_TRUE((*journal)->Set(
        (in / "old.o").string(),
        PendingEntry{.remove = true, .make = PendingEntry::Make::kNone, .from = {}}));
    ASSERT_TRUE((*journal)->Sync());
  }
  configure(state + R"(, "exclude": ["*.o"])");
  launch();
  for (const char* p : {"build/x.o", "old.o"}) {
    EXPECT_TRUE(waitLog("Pending delivery dropped: " + (in / p).string() +
                        " (excluded by pattern '*.o', top-level exclude)"))
        << proc->Err();
  }
  // What is not excluded is still delivered.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "a.txt"); })) << proc->Err();
  waitUntilWatching();
  EXPECT_FALSE(fs::exists(mirror / "in" / "build" / "x.o"));
  EXPECT_EQ(ReadFile(mirror / "in" / "old.o"), "kept");
  // Nothing stays pending (the status file is written every few seconds).
  ProcessResult status;
  EXPECT_TRUE(WaitFor([&] {
    status = RunBinary({"-status", "-c", (dir.path() / "config.json").string()}, dir.str());
    return status.status == 0;
  })) << status.out << status.err;
}

TEST_F(ExcludesRunTest, CheckPathSaysWhyAndExitsWithTheVerdict) {
  WriteFile(dir.path() / "ignore.txt", "# build output\n/build/\n*.o\n");
  configure(
      R"(, "exclude": ["*.tmp"], "excludeFrom": ")" + (dir.path() / "ignore.txt").string() + "\"",
      R"(, "exclude": ["node_modules/", "!keep.tmp"])");
  fs::create_directories(in / "node_modules");
  struct Case {
    fs::path path;
    int status;
    std::string says;
  } cases[] = {
      {in / "src" / "a.c", 0, "synced (watched folder " + in.string() + ")"},
      {in / "node_modules" / "x.js", 1,
       "not synced: excluded by pattern 'node_modules/' (exclude of " + in.string() + ")"},
      {in / "a.tmp", 1, "not synced: excluded by pattern '*.tmp' (top-level exclude)"},
      {in / "keep.tmp", 0, "synced (watched folder " + in.string() + ")"},
      {other / "keep.tmp", 1, "not synced: excluded by pattern '*.tmp' (top-level exclude)"},
      {other / "build" / "x", 1,
       "not synced: excluded by pattern '/build/' (line 2 of " +
           (dir.path() / "ignore.txt").string() + ")"},
      {in / "notes.txt~", 1, "not synced: name filter: ends in '~'"},
      {in / "caf\xc3\xa9", 0, "synced (watched folder " + in.string() + ")"},
      {dir.path() / "elsewhere", 1, "not synced: not under any watched folder"},
  };
  for (const auto& c : cases) {
    auto r = RunBinary({"-check-path", c.path.string(), "-c", "config.json"}, dir.str());
    EXPECT_EQ(r.status, c.status) << c.path << r.err;
    EXPECT_EQ(r.out, c.path.string() + ": " + c.says + "\n");
  }
  // A pattern that can never match is a configuration error naming the file and line.
  WriteFile(dir.path() / "ignore.txt", "ok\n\n[oops\n");
  auto r = RunBinary({"-check-path", (in / "a").string(), "-c", "config.json"}, dir.str());
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("invalid exclude pattern in " + (dir.path() / "ignore.txt").string() +
                       " line 3: pattern '[oops'"),
            std::string::npos)
      << r.err;
  // The watch run refuses to start on it.
  launch();
  EXPECT_EQ(proc->Wait(30s), 1);
  EXPECT_NE(proc->Err().find("invalid exclude pattern in "), std::string::npos) << proc->Err();
}

// A script's 0755 and a later chmod reach the copy with "keepModes"; without it a new copy gets
// 0666 less the umask, a new folder its mode less the umask, and a mode change is not mirrored.
class KeepModesRunTest : public ExcludesRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepModesRunTest, CarriesPermissionBitsAndTheirChangesOnlyWhenAsked) {
  const bool keep = GetParam();
  configure(keep ? R"(, "keepModes": true)" : "");
  launch();
  waitUntilWatching();
  drop(in / "run.sh", "#!/bin/sh\n", 0755);
  fs::create_directory(in / "shared");
  ::chmod((in / "shared").c_str(), 0777);
  ASSERT_TRUE(WaitFor([&] {
    return fs::exists(mirror / "in" / "run.sh") && fs::exists(mirror / "in" / "shared");
  })) << proc->Err();
  settle();
  EXPECT_EQ(modeOf(mirror / "in" / "run.sh"), keep ? 0755 : 0644);
  EXPECT_EQ(modeOf(mirror / "in" / "shared"), keep ? 0777 : 0755);
  ::chmod((in / "run.sh").c_str(), 0700);
  if (keep) {
    EXPECT_TRUE(WaitFor([&] { return modeOf(mirror / "in" / "run.sh") == 0700; })) << proc->Err();
    EXPECT_TRUE(logHas("File Mode Change Detected: " + (in / "run.sh").string()));
  } else {
    settle();
    EXPECT_EQ(modeOf(mirror / "in" / "run.sh"), 0644);
    EXPECT_FALSE(logHas("File Mode Change Detected: " + (in / "run.sh").string()));
  }
}

INSTANTIATE_TEST_SUITE_P(KeepModes, KeepModesRunTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kept" : "Plain"; });

}  // namespace
}  // namespace vorn::testing
