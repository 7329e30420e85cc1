#include "watch/tree_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "function_listener.h"
#include "inode_reuse.h"
#include "watch/name_filter.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::FunctionListener;

const char* opName(EventOp op) {
  switch (op) {
    case EventOp::Create:
      return "Create";
    case EventOp::Write:
      return "Write";
    case EventOp::Remove:
      return "Remove";
    case EventOp::Rename:
      return "Rename";
    case EventOp::Chmod:
      return "Chmod";
    case EventOp::Move:
      return "Move";
  }
  return "?";
}

int group(EventOp op) {
  switch (op) {
    case EventOp::Write:
    case EventOp::Chmod:
      return 0;
    case EventOp::Rename:
    case EventOp::Move:
      return 1;
    case EventOp::Create:
      return 2;
    case EventOp::Remove:
      return 3;
  }
  return 4;
}

class TreeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string p(std::string_view rel) const {
    return rel.empty() || rel == "." ? root : root + "/" + std::string(rel);
  }
  void write(std::string_view rel, std::string_view content = "x") {
    std::ofstream(p(rel), std::ios::binary) << content;
  }
  void mkdir(std::string_view rel) { fs::create_directories(p(rel)); }
  void setTime(const std::string& path, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // Gives every entry an old time, so that any later change surely moves it.
  void age() {
    for (auto& e : fs::recursive_directory_iterator(root)) setTime(e.path(), 1'000'000'000);
    setTime(root, 1'000'000'000);
  }

  std::vector<FileEvent> round(TreeWatcher& w) {
    std::vector<FileEvent> out;
    auto st = w.Round([&](const FileEvent& e) {
      out.push_back(e);
      return true;
    });
    EXPECT_TRUE(st) << st.error().text;
    return out;
  }

  std::string rel(const std::string& path) const {
    if (path == root) return ".";
    if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
    return path;
  }
  // "Create a.txt", "Rename a.txt -> b.txt"; checks the group order of the round on the way.
  std::vector<std::string> describe(const std::vector<FileEvent>& events) const {
    std::vector<std::string> out;
    int last = 0;
    for (const auto& e : events) {
      EXPECT_GE(group(e.Op), last) << "out of order: " << opName(e.Op) << " " << e.Path;
      last = group(e.Op);
      std::string s = std::string(opName(e.Op)) + " ";
      if (e.Op == EventOp::Rename || e.Op == EventOp::Move) s += rel(e.OldPath) + " -> ";
      out.push_back(s + rel(e.Path));
    }
    return out;
  }
  // Runs rounds until one delivers nothing, each within the cap of 10; counts what it saw and,
  // with sizes, how many events each non-empty round delivered.
  std::map<std::string, int> drain(TreeWatcher& w, int* rounds,
                                   std::vector<size_t>* sizes = nullptr) {
    std::map<std::string, int> seen;
    for (*rounds = 0; *rounds < 50; ++*rounds) {
      auto events = round(w);
      EXPECT_LE(events.size(), 10u);
      if (events.empty()) break;
      if (sizes) sizes->push_back(events.size());
      for (const auto& e : events) {
        std::string s = std::string(opName(e.Op)) + " ";
        if (!e.OldPath.empty() && e.OldPath != e.Path) s += e.OldPath + " -> ";
        ++seen[s + e.Path];
      }
    }
    return seen;
  }
  // Watches the tree, runs `before`, then two rounds in which `act` runs once, as soon as the
  // listing reaches an entry named `at`: the name filter runs between reading a folder and
  // querying its entries, a fine place to race. Returns what both rounds reported, sorted and
  // without the root's own time changes (it may move twice); a third round must find nothing.
  std::vector<std::string> raceWhileListing(std::string_view at, const std::function<void()>& act,
                                            const std::function<void()>& before = {}) {
    bool armed = false;
    TreeWatcher w;
    w.AddNameFilter([&](std::string_view name) {
      if (armed && name == at) {
        armed = false;
        act();
      }
      return true;
    });
    auto added = w.AddRecursive(root);
    EXPECT_TRUE(added) << added.error().text;
    if (before) before();
    armed = true;
    auto events = describe(round(w));
    EXPECT_FALSE(armed) << "the listing never reached " << at;
    auto more = describe(round(w));
    events.insert(events.end(), more.begin(), more.end());
    std::erase(events, "Write .");
    EXPECT_TRUE(round(w).empty());
    return sorted(events);
  }
  // Everything an event carries, for comparing two watchers' events exactly.
  std::vector<std::string> detail(const std::vector<FileEvent>& events) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(fmt::format("{} {} <- {} [{} size {} mode {:o} mtime {}.{} ino {}]",
                                opName(e.Op), rel(e.Path), rel(e.OldPath), e.Info.name, e.Info.size,
                                e.Info.mode, e.Info.ModTime().tv_sec, e.Info.ModTime().tv_nsec,
                                e.Info.ino));
    }
    return out;
  }
  std::vector<std::string> sorted(std::vector<std::string> v) const {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string root;
};

using Strings = std::vector<std::string>;

TEST_F(TreeWatcherTest, ReportsChangesOnceWithTheirPathsAndMetadata) {
  write("a.txt");
  write("b.txt", "bbbb");
  mkdir("sub");
  age();
  TreeWatcher w;
  ASSERT_TRUE(w.AddRecursive(root));
  EXPECT_TRUE(round(w).empty()) << "entries present at start give no events";

  write("c.txt", "first");
  write("c.txt", "second and longer");  // created and written in one round: one Create
  setTime(p("a.txt"), 1'100'000'000);
  fs::remove(p("b.txt"));
  auto events = round(w);
  EXPECT_EQ(sorted(describe(events)),
            sorted({"Write .", "Write a.txt", "Create c.txt", "Remove b.txt"}));
  for (const auto& e : events) {
    ASSERT_EQ(e.Path[0], '/');
    if (e.Op == EventOp::Create) {
      EXPECT_EQ(e.OldPath, "");
      EXPECT_EQ(e.Info.name, "c.txt");
      EXPECT_EQ(e.Info.size, 17);
      EXPECT_FALSE(e.Info.IsDir());
    } else if (e.Op == EventOp::Remove) {
      EXPECT_EQ(e.OldPath, e.Path);
      EXPECT_EQ(e.Info.size, 4) << "a removal carries the last listed data";
      EXPECT_EQ(e.Info.ModTime().tv_sec, 1'000'000'000);
    } else if (e.Path == p("a.txt")) {
      EXPECT_EQ(e.OldPath, e.Path);
      EXPECT_EQ(e.Info.ModTime().tv_sec, 1'100'000'000);
      EXPECT_TRUE(S_ISREG(e.Info.mode));
    } else {
      EXPECT_TRUE(e.Info.IsDir());
    }
  }
  EXPECT_TRUE(round(w).empty()) << "the new listing is the reference";
}

TEST_F(TreeWatcherTest, ModeChangesAreChmodAndOnlyDeliveredWhenFiltered) {
  write("a.txt");
  age();
  TreeWatcher all, service;
  service.SetOpFilter(
      {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
  ASSERT_TRUE(all.AddRecursive(root));
  ASSERT_TRUE(service.AddRecursive(root));
  ASSERT_EQ(::chmod(p("a.txt").c_str(), 04751), 0);
  auto events = round(all);
  ASSERT_EQ(describe(events), Strings{"Chmod a.txt"});
  EXPECT_EQ(events[0].Info.mode & 07777, 04751u);
  EXPECT_TRUE(round(service).empty());
  EXPECT_TRUE(round(service).empty()) << "a filtered kind is not carried over";
}

// A file replaced by a folder of the same name (or the reverse) with the same modification time
// (an archive extracted with its times) is a Write, not only a mode change the service filters.
TEST_F(TreeWatcherTest, AChangeOfTypeIsAWriteWhateverTheTimes) {
  write("swap");
  mkdir("back");
  age();
  TreeWatcher service;
  service.SetOpFilter(
      {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
  ASSERT_TRUE(service.AddRecursive(root));
  struct stat before {
  }, beforeDir{};
  ASSERT_EQ(::lstat(p("swap").c_str(), &before), 0);
  ASSERT_EQ(::lstat(p("back").c_str(), &beforeDir), 0);
  fs::remove(p("swap"));
  mkdir("swap");
  fs::remove(p("back"));
  write("back");
  setTime(p("swap"), before.st_mtim.tv_sec);
  setTime(p("back"), beforeDir.st_mtim.tv_sec);
  setTime(root, before.st_mtim.tv_sec);
  Strings got = describe(round(service));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"Write back", "Write swap"}));
}

TEST_F(TreeWatcherTest, RenameInOneFolderMoveAcrossFolders) {
  struct Case {
    const char* to;
    EventOp op;
  } cases[] = {{"b.txt", EventOp::Rename}, {"sub/a.txt", EventOp::Move}, {"sub/z", EventOp::Move}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    fs::remove_all(p("sub"));
    write("a.txt", "payload");
    mkdir("sub");
    age();
    TreeWatcher w;
    w.SetOpFilter({EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create});
    ASSERT_TRUE(w.AddRecursive(root));
    fs::rename(p("a.txt"), p(c.to));
    auto events = round(w);
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(describe(events));
    EXPECT_EQ(events[0].Op, c.op);
    EXPECT_EQ(events[0].Path, p(c.to));
    EXPECT_EQ(events[0].OldPath, p("a.txt"));
    EXPECT_EQ(events[0].Info.name, "a.txt") << "the data from before the move";
    EXPECT_EQ(events[0].Info.size, 7);
    fs::remove(p(c.to));
  }
}

// A deleted file's inode number may be handed to a file created in the same round; a hard link
// made and then changed stands in for that reuse, deterministically on any file system.
TEST_F(TreeWatcherTest, RemovalAndCreationSharingAnInodeAreNoRename) {
  struct Case {
    const char* name;
    std::string content;  // written into the new path after the old one is gone
    bool keepTime;        // give it back the old file's modification time
  } cases[] = {{"other size", "a different payload", false},
               {"same size, new time", "PAYLOAD", false},
               {"other size, old time", "longer than before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p("sub"));
    write("a.txt", "payload");
    mkdir("sub");
    age();
    TreeWatcher w;
    w.SetOpFilter({EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create});
    ASSERT_TRUE(w.AddRecursive(root));
    fs::create_hard_link(p("a.txt"), p("sub/new.txt"));
    fs::remove(p("a.txt"));
    std::ofstream(p("sub/new.txt"), std::ios::binary | std::ios::trunc) << c.content;
    if (c.keepTime) setTime(p("sub/new.txt"), 1'000'000'000);
    EXPECT_EQ(describe(round(w)), Strings({"Create sub/new.txt", "Remove a.txt"}));
  }
}

// File systems with coarse timestamps keep the modification time across a quick append; the size
// still tells the change. Both watch modes see it alike.
TEST_F(TreeWatcherTest, ASizeChangeUnderTheSameTimeIsAWrite) {
  struct Case {
    const char* name;
    std::string content;  // rewritten with this, then given back its old time
    Strings want;
  } cases[] = {{"appended", "payload and more", {"Write a.txt"}},
               {"truncated to nothing", "", {"Write a.txt"}},
               {"same size, other bytes", "PAYLOAD", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("a.txt", "payload");
    age();
    TreeWatcher poll, autoMode;
    autoMode.SetWatchMode(WatchMode::kAuto);
    for (TreeWatcher* w : {&poll, &autoMode}) ASSERT_TRUE(w->AddRecursive(root));
    // The first round in auto mode lists everything; the change must come from a later one.
    for (TreeWatcher* w : {&poll, &autoMode}) ASSERT_TRUE(round(*w).empty());
    write("a.txt", c.content);
    setTime(p("a.txt"), 1'000'000'000);
    auto full = round(poll);
    EXPECT_EQ(describe(full), c.want);
    EXPECT_EQ(detail(round(autoMode)), detail(full));
    EXPECT_TRUE(round(poll).empty());
    EXPECT_TRUE(round(autoMode).empty());
  }
}

// A file removed and another one made with the same size and time (cp -p, tar, rsync -t) may get
// the freed inode number. Only the birth time tells them apart: taken for a rename, the mirror
// would keep the removed file's content under the new name; at the same path, the replaced
// content would never be copied. A cap of one event a round holds the file's change back behind
// the folder's own write, so it must survive the carry-over too.
TEST_F(TreeWatcherTest, AFileBornAgainWithAFreedInodeIsNoRename) {
  if (!testing::BirthTimeKnown(root)) {
    GTEST_SKIP() << "the file system of " << root << " reports no birth times";
  }
  struct Case {
    const char* to;
    Strings want;
  } cases[] = {{"b.txt", {"Create b.txt", "Remove a.txt"}}, {"a.txt", {"Write a.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
      write("a.txt", "payload");
      age();
      TreeWatcher w;
      w.SetMaxEvents(1);
      w.SetOpFilter(
          {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
      ASSERT_TRUE(w.AddRecursive(root));
      ASSERT_TRUE(round(w).empty());
      // Same size, same modification time, and (when it works) the same inode number.
      reused = testing::ReplaceReusingInode(p("a.txt"), p(c.to), "PAYLOAD");
      if (!reused) continue;
      Strings events;
      for (int r = 0; r < 5; ++r) {
        auto more = describe(round(w));
        events.insert(events.end(), more.begin(), more.end());
      }
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0], "Write .") << "the folder's write comes first and takes the round";
      events.erase(events.begin());
      EXPECT_EQ(events, c.want);
      fs::remove(p(c.to));
    }
    if (!reused) GTEST_SKIP() << "the file system never gave a freed inode number out again";
  }
}

TEST_F(TreeWatcherTest, FolderRenameMovesEverythingBeneath) {
  mkdir("d/inner");
  write("d/1");
  write("d/inner/2");
  age();
  TreeWatcher w;
  ASSERT_TRUE(w.AddRecursive(root));
  fs::rename(p("d"), p("e"));
  EXPECT_EQ(sorted(describe(round(w))),
            sorted({"Write .", "Rename d -> e", "Move d/1 -> e/1", "Move d/inner -> e/inner",
                    "Move d/inner/2 -> e/inner/2"}));
}

TEST_F(TreeWatcherTest, CappedChangesAreDeliveredInLaterRounds) {
  mkdir("big");
  age();
  TreeWatcher w;
  w.SetMaxEvents(10);
  w.SetOpFilter({EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write,
                 EventOp::Chmod});
  ASSERT_TRUE(w.AddRecursive(root));
  struct Step {
    const char* name;
    std::function<void()> change;
    std::map<std::string, int> want;
  };
  std::map<std::string, int> created, removed, rewritten, modes, moved;
  created["Write " + p("big")] = 1;
  removed["Write " + p("big")] = 1;
  moved["Write " + p(".")] = 1;
  moved["Rename " + p("big") + " -> " + p("moved")] = 1;
  for (int i = 0; i < 40; ++i) {
    std::string f = "f" + std::to_string(i);
    created["Create " + p("big/" + f)] = 1;
    if (i < 25) removed["Remove " + p("big/" + f)] = 1;
    if (i >= 25) moved["Move " + p("big/" + f) + " -> " + p("moved/" + f)] = 1;
    if (i >= 25) rewritten["Write " + p("big/" + f)] = 1;
    if (i >= 25) modes["Chmod " + p("big/" + f)] = 1;
  }
  Step steps[] = {
      {"40 creations",
       [&] {
         for (int i = 0; i < 40; ++i) write("big/f" + std::to_string(i));
       },
       created},
      {"25 removals",
       [&] {
         for (int i = 0; i < 25; ++i) fs::remove(p("big/f" + std::to_string(i)));
       },
       removed},
      // A new size under the old modification time is a write too, held back like any other.
      {"15 rewritten, times kept",
       [&] {
         for (int i = 25; i < 40; ++i) {
           write("big/f" + std::to_string(i), "longer than before");
           setTime(p("big/f" + std::to_string(i)), 1'000'000'000);
         }
       },
       rewritten},
      // Mode changes are held back by the cap like any other change.
      {"15 modes changed",
       [&] {
         for (int i = 25; i < 40; ++i)
           fs::permissions(p("big/f" + std::to_string(i)), fs::perms::owner_all);
       },
       modes},
      {"folder of 15 renamed", [&] { fs::rename(p("big"), p("moved")); }, moved},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    age();
    int rounds = 0;
    drain(w, &rounds);  // the aged times themselves
    s.change();
    std::vector<size_t> sizes;
    auto seen = drain(w, &rounds, &sizes);
    EXPECT_EQ(seen, s.want);
    // Every round hands on the full 10 until the rest fits in one.
    std::vector<size_t> full(s.want.size() / 10, 10);
    if (s.want.size() % 10 != 0) full.push_back(s.want.size() % 10);
    EXPECT_EQ(sizes, full);
  }
}

// A removal or move the cap holds back beneath a folder renamed in the same round is kept at
// the folder's new place: the next round reports it where the destination holds the copy now,
// and the changes a saved listing takes say so too (a start from that listing reports it
// there). A move to just where the folder's rename took it is kept there too, and reported
// again as it was.
TEST_F(TreeWatcherTest, ChangesHeldBeneathARenamedFolderFollowTheFolder) {
  struct Case {
    const char* name;
    std::vector<EventOp> ops;
    std::function<void()> change;
    Strings kept, saved, later;
    std::function<void()> after = [] {};  // after the rename's round
  };
  const Case cases[] = {
      {"removals",
       {EventOp::Rename, EventOp::Remove},
       [&] {
         fs::remove(p("d/x"));
         fs::remove(p("d/sub/y"));
       },
       {".", "e", "e/sub", "e/sub/y", "e/x", "e/z"},
       {"+ .", "+ e", "+ e/sub", "+ e/sub/y", "+ e/x", "+ e/z", "- d", "- d/sub", "- d/sub/y",
        "- d/x", "- d/z"},
       {"Remove e/sub/y", "Remove e/x"}},
      {"a rename in the folder, and moves that only follow it",
       {EventOp::Rename, EventOp::Move, EventOp::Remove},
       [&] { fs::rename(p("d/z"), p("d/w")); },
       {".", "e", "e/sub", "e/sub/y", "e/x", "e/z"},
       {"+ .", "+ e", "+ e/sub", "+ e/sub/y", "+ e/x", "+ e/z", "- d", "- d/sub", "- d/sub/y",
        "- d/x", "- d/z"},
       {"Move d/sub -> e/sub", "Move d/sub/y -> e/sub/y", "Move d/x -> e/x", "Rename e/z -> e/w"}},
      // Gone before its turn: reported where it was last, not where its move came from.
      {"a move that only follows it, removed before its turn",
       {EventOp::Rename, EventOp::Move, EventOp::Remove},
       [] {},
       {".", "e", "e/sub", "e/sub/y", "e/x", "e/z"},
       {"+ .", "+ e", "+ e/sub", "+ e/sub/y", "+ e/x", "+ e/z", "- d", "- d/sub", "- d/sub/y",
        "- d/x", "- d/z"},
       {"Move d/sub -> e/sub", "Move d/sub/y -> e/sub/y", "Move d/z -> e/z", "Remove e/x"},
       [&] { fs::remove(p("e/x")); }},
  };
  for (WatchMode mode : {WatchMode::kPoll, WatchMode::kAuto}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode == WatchMode::kPoll ? "poll: " : "auto: ") + c.name);
      fs::remove_all(p("e"));
      mkdir("d/sub");
      write("d/x");
      write("d/z");
      write("d/sub/y");
      age();
      TreeWatcher w;
      w.SetWatchMode(mode);
      w.SetMaxEvents(1);
      w.SetOpFilter(c.ops);
      std::vector<ReferenceChanges> deltas;
      FunctionListener listener;
      listener.changed = [&](ReferenceChanges&& d) { deltas.push_back(std::move(d)); };
      w.SetListener(&listener);
      ASSERT_TRUE(w.AddRecursive(root));
      ASSERT_TRUE(round(w).empty());
      c.change();
      fs::rename(p("d"), p("e"));
      deltas.clear();
      EXPECT_EQ(describe(round(w)), Strings{"Rename d -> e"});
      Strings kept;
      w.VisitReference(
          [&](const TreeWatcher::ListedEntry& e) { kept.push_back(rel(std::string(e.path))); });
      EXPECT_EQ(sorted(kept), c.kept);
      Strings saved;
      for (const auto& d : deltas) {
        for (const auto& r : d.removed) saved.push_back("- " + rel(r));
        for (const auto& e : d.set) saved.push_back("+ " + rel(e.path));
      }
      EXPECT_EQ(sorted(saved), c.saved);
      c.after();
      Strings later;
      for (int i = 0; i < 4; ++i)
        for (auto& e : describe(round(w))) later.push_back(e);
      EXPECT_EQ(sorted(later), c.later);
      fs::remove_all(p("e"));
    }
  }
}

// A removal the guard holds is not delivered and stays in the reference, in every mode and
// whatever the cap: each later round shows it to the guard again, and once let go it is
// delivered. Held removals do not keep the watcher from being caught up.
TEST_F(TreeWatcherTest, RemovalsTheGuardHoldsStayListedUntilLetGo) {
  for (const WatchMode mode : {WatchMode::kPoll, WatchMode::kAuto}) {
    for (const int cap : {0, 1}) {
      SCOPED_TRACE(fmt::format("auto {} cap {}", mode == WatchMode::kAuto, cap));
      fs::remove_all(p("d"));
      mkdir("d");
      write("d/held.txt");
      write("d/gone.txt");
      TreeWatcher w;
      w.SetWatchMode(mode);
      w.SetMaxEvents(cap);
      w.SetOpFilter({EventOp::Remove});
      bool hold = true;
      std::vector<std::string> shown;
      FunctionListener listener;
      listener.judge = [&](RoundRemovals& round) {
        for (auto& r : round.removals) {
          shown.push_back(rel(r.path));
          r.hold = hold && r.path == p("d/held.txt");
        }
      };
      std::vector<std::string> removed;
      listener.changed = [&](ReferenceChanges&& delta) {
        for (const auto& path : delta.removed) removed.push_back(rel(path));
      };
      w.SetListener(&listener);
      ASSERT_TRUE(w.AddRecursive(root));
      fs::remove(p("d/held.txt"));
      fs::remove(p("d/gone.txt"));
      EXPECT_EQ(describe(round(w)), Strings{"Remove d/gone.txt"});
      EXPECT_EQ(sorted(shown), (Strings{"d/gone.txt", "d/held.txt"}));
      EXPECT_TRUE(w.Lists(p("d/held.txt")));
      EXPECT_FALSE(w.Lists(p("d/gone.txt")));
      EXPECT_EQ(removed, Strings{"d/gone.txt"});
      EXPECT_TRUE(w.CaughtUp());
      shown.clear();
      EXPECT_TRUE(round(w).empty());
      EXPECT_EQ(shown, Strings{"d/held.txt"});
      EXPECT_TRUE(w.Lists(p("d/held.txt")));
      hold = false;
      EXPECT_EQ(describe(round(w)), Strings{"Remove d/held.txt"});
      EXPECT_FALSE(w.Lists(p("d/held.txt")));
      EXPECT_EQ(removed, (Strings{"d/gone.txt", "d/held.txt"}));
      EXPECT_TRUE(round(w).empty());
    }
  }
}

TEST_F(TreeWatcherTest, EventsRefusedByTheSinkComeAgain) {
  age();
  TreeWatcher w;
  w.SetOpFilter({EventOp::Create});
  ASSERT_TRUE(w.AddRecursive(root));
  for (auto name : {"a", "b", "c", "d", "e"}) write(name);
  Strings taken;
  auto st = w.Round([&](const FileEvent& e) {
    if (taken.size() == 2) return false;  // as when the watcher is closed mid-round
    taken.push_back(rel(e.Path));
    return true;
  });
  ASSERT_TRUE(st);
  for (const auto& e : round(w)) taken.push_back(rel(e.Path));
  EXPECT_EQ(sorted(taken), (Strings{"a", "b", "c", "d", "e"}));
}

TEST_F(TreeWatcherTest, NameFilterSkipsEntriesButDescendsIntoFolders) {
  write("report.txt");
  mkdir("in~");
  age();
  TreeWatcher w;
  w.AddNameFilter(WatchedName);
  ASSERT_TRUE(w.AddRecursive(root));
  TreeWatcher own;  // a watched folder whose own name fails
  own.AddNameFilter(WatchedName);
  ASSERT_TRUE(own.AddRecursive(p("in~")));

  write("notes.txt~");
  mkdir("tmp#");
  write("tmp#/kept.txt");
  write("tmp#/dropped ");
  write("in~/x.dat");
  fs::rename(p("report.txt"), p("report.txt~"));
  EXPECT_EQ(sorted(describe(round(w))),
            sorted({"Write .", "Create tmp#/kept.txt", "Create in~/x.dat", "Remove report.txt"}));
  EXPECT_EQ(describe(round(own)), Strings{"Create in~/x.dat"});
}

TEST_F(TreeWatcherTest, OverlappingAndRepeatedFoldersReportOnce) {
  mkdir("inner/deep");
  age();
  TreeWatcher w;
  for (auto f : {p("inner"), root, p("inner/deep"), root + "/./inner/"}) {
    ASSERT_TRUE(w.AddRecursive(f)) << f;
  }
  EXPECT_EQ(w.WatchedFolders(), (Strings{p("inner"), root, p("inner/deep")}));
  write("inner/deep/x");
  EXPECT_EQ(sorted(describe(round(w))), sorted({"Write inner/deep", "Create inner/deep/x"}));
}

// A watched folder's own link is followed, under the folder's name; no link beneath is.
TEST_F(TreeWatcherTest, OnlyAWatchedFoldersOwnLinkIsFollowed) {
  for (WatchMode mode : {WatchMode::kPoll, WatchMode::kAuto}) {
    SCOPED_TRACE(mode == WatchMode::kPoll ? "poll" : "auto");
    for (const char* d : {"outside", "tree", "dir", "dir2", "watched-link"}) fs::remove_all(p(d));
    mkdir("outside");
    mkdir("tree");
    mkdir("dir");
    mkdir("dir2");
    fs::create_directory_symlink(p("outside"), p("tree/link"));
    fs::create_directory_symlink(p("outside"), p("dir/link"));
    fs::create_directory_symlink("dir", p("watched-link"));
    // A watched link inside another watched folder, whose listing lists only the link.
    fs::create_directory_symlink(p("dir2"), p("tree/inner"));
    TreeWatcher w;
    w.SetWatchMode(mode);
    // In auto mode the followed folder gets a watch of its own, not a round-by-round listing.
    std::vector<std::string> unwatchable;
    w.SetAddWatchForTesting([&](int fd, const char* path, uint32_t mask) {
      const int wd = ::inotify_add_watch(fd, path, mask);
      if (wd < 0) unwatchable.push_back(rel(path));
      return wd;
    });
    ASSERT_TRUE(w.AddRecursive(p("tree")));
    ASSERT_TRUE(w.AddRecursive(p("watched-link")));
    ASSERT_TRUE(w.AddRecursive(p("tree/inner")));
    EXPECT_EQ(unwatchable, Strings{});
    ASSERT_TRUE(w.AddRecursive(p("tree/link/sub")).error().Is(ErrorKind::kNotExist));
    mkdir("outside/sub");
    age();
    ASSERT_TRUE(w.AddRecursive(p("tree/link/sub")));
    ASSERT_TRUE(round(w).empty());
    write("outside/x");
    write("dir/y");
    write("outside/sub/z");
    write("dir2/q");
    EXPECT_EQ(sorted(describe(round(w))),
              sorted({"Write tree/link/sub", "Create tree/link/sub/z", "Write watched-link",
                      "Create watched-link/y", "Write tree/inner", "Create tree/inner/q"}))
        << "the watched link's folder, under the link's name, and the folder reached through a "
           "link by its own path; nothing through the links beneath";
    fs::remove(p("dir/y"));
    EXPECT_EQ(sorted(describe(round(w))), sorted({"Write watched-link", "Remove watched-link/y"}));
    EXPECT_TRUE(round(w).empty());
  }
}

TEST_F(TreeWatcherTest, AWatchedLinkThatLeadsToNoFolderIsRefused) {
  write("file");
  fs::create_symlink(p("file"), p("to-file"));
  fs::create_symlink(p("gone"), p("dangling"));
  TreeWatcher w;
  auto st = w.AddRecursive(p("to-file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the watched folder " + p("to-file") + " is a link to " + p("file") +
                                 ", which is not a folder");
  st = w.AddRecursive(p("dangling"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "stat " + p("dangling") +
                                 ": no such file or directory (the watched folder is a link to " +
                                 p("gone") + ")");
  EXPECT_TRUE(w.WatchedFolders().empty());
}

TEST_F(TreeWatcherTest, RelativeFolderIsMadeAbsoluteAndClean) {
  mkdir("rel/x");
  age();
  auto cwd = fs::current_path();
  fs::current_path(root);
  TreeWatcher w;
  auto st = w.AddRecursive("rel/./y/../x/");
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(w.WatchedFolders(), Strings{p("rel/x")});
  write("rel/x/f");
  auto events = round(w);
  ASSERT_EQ(describe(events), (Strings{"Write rel/x", "Create rel/x/f"}));
  EXPECT_EQ(events[1].Path, p("rel/x/f"));
}

TEST_F(TreeWatcherTest, MissingOrDeletedWatchedFolders) {
  TreeWatcher w;
  auto st = w.AddRecursive(p("nope"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "lstat " + p("nope") + ": no such file or directory");
  EXPECT_TRUE(w.WatchedFolders().empty());

  mkdir("a");
  mkdir("b");
  ASSERT_TRUE(w.AddRecursive(p("a")));
  ASSERT_TRUE(w.AddRecursive(p("b")));
  write("a/new");
  fs::remove_all(p("b"));
  bool called = false;
  st = w.Round([&](const FileEvent&) { return called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "error: watched file or folder deleted");
  EXPECT_FALSE(called) << "no event of the failed round is delivered";
}

TEST_F(TreeWatcherTest, EntriesVanishingWhileListedAreSkipped) {
  mkdir("gone-dir");
  write("gone-dir/inside");
  write("gone-file");
  write("stays");
  age();
  // An entry queried before it went is listed this time and removed the next; either way the
  // listing goes on and every change is reported once.
  auto events = raceWhileListing(
      "stays",
      [&] {
        fs::remove_all(p("gone-dir"));
        fs::remove(p("gone-file"));
      },
      [&] { write("fresh"); });
  EXPECT_EQ(events, sorted({"Create fresh", "Remove gone-dir", "Remove gone-dir/inside",
                            "Remove gone-file"}));
}

// Reading a folder that has been removed since it was opened fails with ENOENT: that is a
// removal to report, not a reason to stop watching.
TEST_F(TreeWatcherTest, FolderRemovedWhileItIsReadIsReportedRemoved) {
  mkdir("sub");
  write("sub/victim");
  write("stays");
  age();
  auto events = raceWhileListing("victim", [&] { fs::remove_all(p("sub")); });
  EXPECT_EQ(events, sorted({"Remove sub", "Remove sub/victim"}));
}

TEST_F(TreeWatcherTest, DeepTreesAndParallelWalksListTheSame) {
  std::string deep = "d";
  for (int i = 0; i < 120; ++i) deep += "/d";
  mkdir(deep);
  for (int d = 0; d < 30; ++d) {
    mkdir("wide/" + std::to_string(d) + "/n");
    for (int f = 0; f < 20; ++f) write("wide/" + std::to_string(d) + "/f" + std::to_string(f));
  }
  age();
  TreeWatcher one(1), two(2);
  ASSERT_TRUE(one.AddRecursive(root));
  ASSERT_TRUE(two.AddRecursive(root));
  EXPECT_EQ(one.ReferenceEntries(), two.ReferenceEntries());
  write(deep + "/bottom");
  for (int d = 0; d < 30; d += 3) write("wide/" + std::to_string(d) + "/n/new");
  // Removals after creations, so no new file takes a freed inode number.
  for (int d = 0; d < 30; d += 3) {
    fs::remove(p("wide/" + std::to_string(d) + "/f7"));
    fs::rename(p("wide/" + std::to_string(d) + "/f3"), p("wide/" + std::to_string(d + 1) + "/m"));
  }
  auto a = describe(round(one));
  auto b = describe(round(two));
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), "Create " + deep + "/bottom"), 1);
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](auto& s) { return s.starts_with("Move "); }), 10);
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](auto& s) { return s.starts_with("Remove "); }),
            10);
}

TEST_F(TreeWatcherTest, StartHandsOverEventsErrorsAndTheClosedNotice) {
  mkdir("w");
  TreeWatcher w;
  ASSERT_TRUE(w.AddRecursive(p("w")));
  Status result;
  std::thread poller([&] { result = w.Start(std::chrono::milliseconds(1)); });
  write("w/file");
  auto first = w.Next();
  ASSERT_TRUE(std::holds_alternative<FileEvent>(first));
  FileEvent e = std::get<FileEvent>(first);
  if (e.Op == EventOp::Write) e = std::get<FileEvent>(w.Next());
  EXPECT_EQ(e.Op, EventOp::Create);
  EXPECT_EQ(e.Path, p("w/file"));
  EXPECT_FALSE(w.AddRecursive(root)) << "folders are added before polling";

  fs::remove_all(p("w"));
  WatchItem item;
  do item = w.Next();
  while (std::holds_alternative<FileEvent>(item));
  ASSERT_TRUE(std::holds_alternative<Error>(item));
  EXPECT_EQ(std::get<Error>(item).text, "error: watched file or folder deleted");
  w.Close();
  EXPECT_TRUE(std::holds_alternative<WatcherClosed>(w.Next()));
  poller.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(w.Start(std::chrono::milliseconds(1)));
}

// ---- Notifications as an accelerator (WatchMode::kAuto) ----

// Every entry of a watcher's reference, by path, with everything a listing keeps of it.
std::map<std::string, std::string> referenceOf(const TreeWatcher& w) {
  std::map<std::string, std::string> out;
  w.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    out[std::string(e.path)] = fmt::format("size {} mode {:o} mtime {} dev {} ino {} birth {}",
                                           e.size, e.mode, e.mtimeNs, e.dev, e.ino, e.birth);
  });
  return out;
}

// The same scripted changes seen by a watcher that lists everything and by one that lists what
// notifications name give the same events in the same order, round by round, through carry-over
// of what the cap holds back, and keep the same reference.
TEST_F(TreeWatcherTest, AutoModeGivesTheEventsOfFullListingsInTheSameOrder) {
  mkdir("a/deep/er");
  mkdir("b");
  mkdir("c/sub");
  write("a/1.txt", "one");
  write("a/deep/2.txt", "two");
  write("a/deep/er/3.txt", "three");
  write("b/keep.txt");
  write("c/sub/x");
  write("report.txt");
  for (int i = 0; i < 7; ++i) mkdir("order/s" + std::to_string(i) + "/in");
  write("order/x.txt");
  age();
  TreeWatcher poll, autoMode;
  autoMode.SetWatchMode(WatchMode::kAuto);
  // The name test runs once per entry read, on the walk's worker threads.
  std::atomic<int> pollNamesRead = 0, autoNamesRead = 0;
  for (TreeWatcher* w : {&poll, &autoMode}) {
    w->SetMaxEvents(10);  // every kind, Chmod too: the stricter comparison
    w->AddNameFilter(WatchedName);
    w->AddNameFilter([&, w](std::string_view) {
      ++(w == &poll ? pollNamesRead : autoNamesRead);
      return true;
    });
    ASSERT_TRUE(w->AddRecursive(root));
    EXPECT_TRUE(round(*w).empty());
  }
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"nothing", nullptr},
      {"creations and writes",
       [&] {
         write("a/new.txt", "new");
         write("a/new.txt", "new and written");
         write("a/deep/2.txt", "changed");
         write("b/fresh.dat");
       }},
      {"rename inside a folder", [&] { fs::rename(p("a/1.txt"), p("a/one.txt")); }},
      {"move between folders", [&] { fs::rename(p("a/deep/2.txt"), p("b/2.txt")); }},
      {"folder rename", [&] { fs::rename(p("a/deep"), p("a/shallow")); }},
      {"folder moved to another folder", [&] { fs::rename(p("a/shallow"), p("b/shallow")); }},
      {"folder removal", [&] { fs::remove_all(p("c/sub")); }},
      {"chmod", [&] { ASSERT_EQ(::chmod(p("b/keep.txt").c_str(), 0600), 0); }},
      {"appended, time kept",
       [&] {
         write("b/keep.txt", "longer than before");
         setTime(p("b/keep.txt"), 1'000'000'000);
       }},
      {"filtered names",
       [&] {
         write("b/notes.txt~");
         fs::rename(p("report.txt"), p("report.txt~"));
         mkdir("tmp#");
         write("tmp#/kept.txt");
       }},
      {"burst beyond the cap",
       [&] {
         mkdir("burst");
         for (int i = 0; i < 30; ++i) write("burst/f" + std::to_string(i));
         fs::remove(p("b/fresh.dat"));
         fs::rename(p("a/one.txt"), p("c/one.txt"));
         fs::remove(p("b/keep.txt"));
       }},
      {"removals and moves beyond the cap",
       [&] {
         for (int i = 0; i < 12; ++i) fs::remove(p("burst/f" + std::to_string(i)));
         for (int i = 12; i < 20; ++i)
           fs::rename(p("burst/f" + std::to_string(i)), p("c/m" + std::to_string(i)));
         fs::rename(p("burst"), p("bursting"));
       }},
      // Rounds that carry removals rebuild the reference; a folder that changed meanwhile must
      // keep the order its listing gave (and no entry a listing would not give), or a later
      // round would visit its subfolders in another order than a listing does.
      {"carry-over beside a changed folder",
       [&] {
         mkdir("order/s7");
         fs::remove(p("order/x.txt"));
         for (int i = 20; i < 30; ++i) ASSERT_TRUE(fs::remove(p("bursting/f" + std::to_string(i))));
       }},
      {"changes deep in several subfolders",
       [&] {
         for (int i = 0; i < 7; i += 2) write("order/s" + std::to_string(i) + "/in/f");
       }},
      {"subtree created and removed within one round",
       [&] {
         mkdir("brief/x/y");
         write("brief/x/y/z");
         fs::remove_all(p("brief"));
       }},
      {"folder replaced by a file and a file by a folder",
       [&] {
         fs::remove_all(p("b/shallow"));
         write("b/shallow", "now a file");
         fs::remove(p("b/2.txt"));
         mkdir("b/2.txt/inside");
       }},
      {"folder moved away and another made at its path",
       [&] {
         fs::rename(p("a"), p("c/a-moved"));
         mkdir("a/again");
         write("a/again/f");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    pollNamesRead = autoNamesRead = 0;
    if (step.change) step.change();
    int rounds = 0;
    for (bool more = true; more && rounds < 30; ++rounds) {
      auto full = round(poll);
      auto fast = round(autoMode);
      ASSERT_EQ(detail(full), detail(fast)) << "round " << rounds;
      more = !full.empty();
    }
    EXPECT_LT(rounds, 30);
    EXPECT_EQ(referenceOf(autoMode), referenceOf(poll));
    if (step.change == nullptr) {
      EXPECT_EQ(autoNamesRead, 0) << "a quiet round reads no folder";
    }
    EXPECT_LT(autoNamesRead, pollNamesRead) << "only the folders that changed are read";
  }
}

// A round of a few notified folders patches the reference where they are: after each kind of
// change beneath them it holds what listing the tree afresh gives, and a copy that follows the
// reported reference changes (as durable mode keeps one) stays equal to it.
TEST_F(TreeWatcherTest, AutoModeKeepsTheReferenceOfAFreshListing) {
  mkdir("n/keep/deep/er");
  mkdir("n/old/inner");
  mkdir("m/x");
  write("n/file", "f");
  write("n/keep/deep/er/leaf", "leaf");
  write("n/old/inner/gone", "g");
  write("m/x/y", "y");
  age();
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  std::map<std::string, std::string> followed;
  FunctionListener listener;
  listener.changed = [&](ReferenceChanges&& c) {
    for (const auto& path : c.removed) followed.erase(path);
    for (const auto& e : c.set) {
      followed[e.path] = fmt::format("size {} mode {:o} mtime {} dev {} ino {} birth {}", e.size,
                                     e.mode, e.mtimeNs, e.dev, e.ino, e.birth);
    }
  };
  w.SetListener(&listener);
  ASSERT_TRUE(w.AddRecursive(root));
  followed = referenceOf(w);
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"files created, written and removed",
       [&] {
         write("n/new.txt", "new");
         write("n/file", "longer");
         fs::remove(p("m/x/y"));
         write("top.txt", "top");
       }},
      {"folder created with a subtree",
       [&] {
         mkdir("n/made/a/b");
         write("n/made/a/b/f", "f");
       }},
      {"folder removed with its subtree", [&] { fs::remove_all(p("n/old")); }},
      {"folder renamed in place", [&] { fs::rename(p("n/keep"), p("n/kept")); }},
      {"folder moved to another folder", [&] { fs::rename(p("n/kept/deep"), p("m/deep")); }},
      {"change deep beneath an unchanged folder", [&] { write("m/deep/er/leaf", "written"); }},
      {"a folder and one two levels beneath it",
       [&] {
         write("n/beside.txt", "b");
         write("n/made/a/b/deeper.txt", "d");
       }},
      {"nested folders changed in one round",
       [&] {
         write("n/made/a/b/g", "g");
         write("n/made/a/h", "h");
         write("m/deep/er/leaf2", "l");
         fs::remove(p("top.txt"));
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    int rounds = 0;
    while (rounds < 20 && !round(w).empty()) ++rounds;
    ASSERT_LT(rounds, 20);
    EXPECT_GT(rounds, 0) << "the change was reported";
    TreeWatcher fresh;
    ASSERT_TRUE(fresh.AddRecursive(root));
    const auto listed = referenceOf(fresh);
    EXPECT_EQ(referenceOf(w), listed);
    EXPECT_EQ(followed, listed);
  }
}

// A seeded reference was not listed by this watcher, and the folders changed since it was saved
// without notifications: the next round lists everything, whatever rounds ran before.
TEST_F(TreeWatcherTest, AutoModeListsEverythingAfterASeededReference) {
  mkdir("a/b");
  write("a/1", "one");
  write("a/b/2", "two");
  age();
  std::vector<std::string> paths;
  std::vector<TreeWatcher::ListedEntry> saved;
  {
    TreeWatcher source;
    ASSERT_TRUE(source.AddRecursive(root));
    source.VisitReference([&](const TreeWatcher::ListedEntry& e) {
      paths.emplace_back(e.path);
      saved.push_back(e);
    });
    for (size_t i = 0; i < saved.size(); ++i) saved[i].path = paths[i];
  }
  write("a/new");
  fs::remove(p("a/1"));
  fs::rename(p("a/b"), p("a/c"));
  TreeWatcher poll, autoMode;
  autoMode.SetWatchMode(WatchMode::kAuto);
  for (TreeWatcher* w : {&poll, &autoMode}) {
    ASSERT_TRUE(w->AddRecursive(root));
    EXPECT_TRUE(round(*w).empty());  // the folders as they are now
    ASSERT_TRUE(w->SeedReference(saved));
  }
  auto full = round(poll);
  EXPECT_EQ(sorted(describe(full)), sorted({"Write a", "Rename a/b -> a/c", "Move a/b/2 -> a/c/2",
                                            "Create a/new", "Remove a/1"}));
  EXPECT_EQ(detail(round(autoMode)), detail(full));
}

// What the first round after a seeded reference finds is the start's listing, also where the
// cap leaves some of it to later rounds; a change made since is not, even while those rounds
// still deliver the start's. (The mirror takes a copy of the same size and time as current only
// for the start's entries.)
TEST_F(TreeWatcherTest, OnlyTheStartsListingIsMarkedAsSuch) {
  struct Case {
    const char* name;
    bool seedAll;  // the seed holds every entry, each file a second older; else the folder alone
    EventOp op;    // what the start's listing gives for each file
  } cases[] = {{"a first sync", false, EventOp::Create},
               {"a start with a saved listing", true, EventOp::Write}};
  for (WatchMode mode : {WatchMode::kPoll, WatchMode::kAuto}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == WatchMode::kPoll ? ", poll" : ", auto"));
      fs::remove_all(root);
      mkdir(".");
      for (const char* f : {"a", "b", "c", "d", "e"}) write(f, f);
      age();
      TreeWatcher w;
      w.SetWatchMode(mode);
      w.SetMaxEvents(2);
      ASSERT_TRUE(w.AddRecursive(root));
      std::vector<std::string> paths;
      std::vector<TreeWatcher::ListedEntry> seed;
      w.VisitReference([&](const TreeWatcher::ListedEntry& e) {
        if (e.path != root && !c.seedAll) return;
        paths.emplace_back(e.path);
        seed.push_back(e);
        if (e.path != root) seed.back().mtimeNs -= 1'000'000'000;
      });
      for (size_t i = 0; i < seed.size(); ++i) seed[i].path = paths[i];
      ASSERT_TRUE(w.SeedReference(seed));
      auto first = round(w);
      ASSERT_EQ(first.size(), 2u);
      // Changes made now: a file the start's listing has delivered, and a new one.
      write(rel(first[0].Path), "rewritten");
      write("new", "n");
      // "Create a" -> FirstListing of each time it is reported.
      std::map<std::string, std::vector<bool>> marked;
      int rounds = 0;
      for (auto events = first; !events.empty() && rounds < 20; events = round(w), ++rounds) {
        for (const auto& e : events)
          marked[std::string(opName(e.Op)) + " " + rel(e.Path)].push_back(e.FirstListing);
      }
      const std::string op = opName(c.op), rewritten = rel(first[0].Path);
      EXPECT_GT(rounds, 3) << "the cap leaves the start's listing to several rounds";
      using Marks = std::vector<bool>;
      for (const char* f : {"a", "b", "c", "d", "e"}) {
        const Marks want = f != rewritten           ? Marks{true}
                           : c.op == EventOp::Write ? Marks{true, false}
                                                    : Marks{true};
        EXPECT_EQ(marked[op + " " + f], want) << f;
      }
      if (c.op != EventOp::Write) {
        EXPECT_EQ(marked["Write " + rewritten], Marks{false});
      }
      EXPECT_EQ(marked["Create new"], Marks{false});
      EXPECT_EQ(marked["Write ."], Marks{false});
    }
  }
}

// A round's events count as drained only once the event loop acknowledges each: a round's end
// seen before the acknowledgement is not drained, however long the event loop takes.
TEST_F(TreeWatcherTest, ARoundIsDrainedOnlyWhenTheEventLoopAcknowledgesItsEvents) {
  TreeWatcher w;
  w.SetOpFilter({EventOp::Create});  // the one event below, not its folder's write
  ASSERT_TRUE(w.AddRecursive(root));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> drainedAtRoundEnd;
  FunctionListener listener;
  listener.beat = [&](bool roundEnded) {
    if (!roundEnded) return;
    const bool drained = w.Drained();
    std::lock_guard lock(mu);
    drainedAtRoundEnd.push_back(drained);
    cv.notify_all();
  };
  w.SetListener(&listener);
  write("new.txt", "n");
  std::thread poller([&] { (void)w.Start(std::chrono::milliseconds(1)); });
  const WatchItem item = w.Next();
  ASSERT_TRUE(std::holds_alternative<FileEvent>(item));
  auto roundEndsSeen = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return drainedAtRoundEnd.size() >= n; });
  };
  // The round that handed the event over has ended, and one more after it.
  const bool ended = roundEndsSeen(2);
  std::vector<bool> beforeAck;
  {
    std::lock_guard lock(mu);
    beforeAck = drainedAtRoundEnd;
  }
  w.Acknowledge();
  size_t acknowledgedAt = 0;
  {
    std::lock_guard lock(mu);
    acknowledgedAt = drainedAtRoundEnd.size();
  }
  // One round's heartbeat may have looked before the acknowledgement and recorded after it; the
  // one after that looked after it.
  const bool endedAfter = roundEndsSeen(acknowledgedAt + 2);
  w.Close();
  poller.join();
  ASSERT_TRUE(ended && endedAfter);
  EXPECT_EQ(beforeAck, std::vector<bool>(beforeAck.size(), false));
  std::lock_guard lock(mu);
  EXPECT_TRUE(drainedAtRoundEnd.back());
}

// The hook after every round also runs after the quiet rounds that list nothing.
TEST_F(TreeWatcherTest, AutoModeRunsTheHeartbeatAfterQuietRoundsToo) {
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  ASSERT_TRUE(w.AddRecursive(root));
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  FunctionListener listener;
  listener.beat = [&](bool roundEnded) {
    if (!roundEnded) return;
    std::lock_guard lock(mu);
    ++rounds;
    cv.notify_all();
  };
  w.SetListener(&listener);
  std::thread poller([&] { (void)w.Start(std::chrono::milliseconds(1)); });
  bool beat;
  {
    std::unique_lock lock(mu);
    beat = cv.wait_for(lock, std::chrono::seconds(30), [&] { return rounds >= 5; });
  }
  w.Close();
  poller.join();
  EXPECT_TRUE(beat) << rounds << " rounds";
}

// A callback that calls the watcher against its rule ends the process with a line naming both,
// rather than deadlocking on a lock the round holds or reading what the round is changing; what
// the heartbeat may call works from it.
TEST_F(TreeWatcherTest, CallbacksThatCallTheWatcherAgainstTheirRuleEndTheProcess) {
  auto round = [](TreeWatcher& w) { (void)w.Round([](const FileEvent&) { return true; }); };
  struct Case {
    std::function<void(TreeWatcher&)> run;  // after AddRecursive and one creation
    std::string line;
  };
  const Case cases[] = {
      {[&](TreeWatcher& w) {
         FunctionListener listener;
         listener.judge = [&w](RoundRemovals&) { (void)w.Lists("/"); };
         w.SetListener(&listener);
         round(w);
       },
       "the watcher's removal guard called TreeWatcher::Lists, which it must not"},
      {[&](TreeWatcher& w) {
         FunctionListener listener;
         listener.changed = [&w](ReferenceChanges&&) { (void)w.WatchedFolders(); };
         w.SetListener(&listener);
         round(w);
       },
       "the watcher's reference observer called TreeWatcher::WatchedFolders, which it must not"},
      {[](TreeWatcher& w) {
         FunctionListener listener;
         listener.beat = [&w](bool) {
           w.SetMaxEvents(1);
           w.Close();
         };
         w.SetListener(&listener);
         (void)w.Start(std::chrono::milliseconds(1));
       },
       "the watcher's heartbeat called TreeWatcher::SetMaxEvents, which it must not"},
      {[](TreeWatcher& w) {
         w.VisitReference([&w](const TreeWatcher::ListedEntry& e) { (void)w.Lists(e.path); });
       },
       "the watcher's VisitReference function called TreeWatcher::Lists, which it must not"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          fs::remove(p("new.txt"));
          TreeWatcher w;
          if (!w.AddRecursive(root)) std::_Exit(2);
          write("new.txt");
          c.run(w);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), c.line)
        << c.line;
  }
  write("new.txt");
  TreeWatcher w;
  ASSERT_TRUE(w.AddRecursive(root));
  size_t visited = 0;
  bool listed = false;
  FunctionListener listener;
  listener.beat = [&](bool) {
    w.VisitReference([&](const TreeWatcher::ListedEntry&) { ++visited; });
    listed = w.Lists(p("new.txt")) && w.WatchedFolders().size() == 1 &&
             w.ReferenceEntries() == visited && w.HandedOver() == 0 && w.Drained() && w.CaughtUp();
    w.Close();
  };
  w.SetListener(&listener);
  ASSERT_TRUE(w.Start(std::chrono::milliseconds(1)));
  EXPECT_EQ(visited, 2u);  // the watched folder and new.txt
  EXPECT_TRUE(listed);
}

// After the notification queue overflows, notifications were lost: everything is listed.
TEST_F(TreeWatcherTest, AutoModeListsEverythingAfterTheQueueOverflows) {
  mkdir("busy");
  mkdir("quiet");
  write("busy/ping");
  write("busy/pong");
  age();
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  ASSERT_TRUE(w.AddRecursive(root));
  ASSERT_TRUE(round(w).empty());
  int queueMax = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueMax;
  // Alternating files, since the kernel merges an event identical to the last one queued.
  for (int i = 0; i <= queueMax; ++i)
    setTime(p(i % 2 ? "busy/ping" : "busy/pong"), 1'200'000'000 + i);
  write("quiet/lost");  // its notification finds the queue full
  EXPECT_EQ(sorted(describe(round(w))),
            sorted({"Write busy/ping", "Write busy/pong", "Write quiet", "Create quiet/lost"}));
  EXPECT_TRUE(round(w).empty());
}

// A folder whose watch cannot be added (the per-user watch limit) is listed in every round, so
// changes inside it are reported all the same; the others still need no listing.
TEST_F(TreeWatcherTest, AutoModeListsFoldersBeyondTheWatchLimitEveryRound) {
  mkdir("limited/deep");
  mkdir("watched");
  age();
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  std::set<std::string> refused;
  w.SetAddWatchForTesting([&](int fd, const char* path, uint32_t mask) {
    if (std::string_view(path).find("/limited") != std::string_view::npos) {
      refused.insert(rel(path));
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  });
  ASSERT_TRUE(w.AddRecursive(root));
  ASSERT_TRUE(round(w).empty());
  EXPECT_EQ(refused, (std::set<std::string>{"limited", "limited/deep"}));
  write("limited/deep/x");
  EXPECT_EQ(describe(round(w)), (Strings{"Write limited/deep", "Create limited/deep/x"}));
  mkdir("limited/deep/new");
  write("limited/deep/new/y");
  write("watched/z");
  EXPECT_EQ(sorted(describe(round(w))),
            sorted({"Write limited/deep", "Write watched", "Create limited/deep/new",
                    "Create limited/deep/new/y", "Create watched/z"}));
  EXPECT_TRUE(refused.contains("limited/deep/new"));
  EXPECT_TRUE(round(w).empty());
}

// A write through a shared mapping moves the modification time but sends no notification; the
// periodic full listing reports it.
TEST_F(TreeWatcherTest, AutoModeReportsAWriteThroughASharedMappingWithin35s) {
  write("mapped", "0123456789");
  age();
  // Mapped and closed before watching: closing a writable descriptor is itself a notification.
  int fd = ::open(p("mapped").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  ASSERT_TRUE(w.AddRecursive(root));
  std::thread poller([&] { (void)w.Start(std::chrono::milliseconds(500)); });
  // Closes the watcher at the deadline, so Next returns WatcherClosed instead of an event.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread deadline([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(35), [&] { return done; })) w.Close();
  });
  auto waitFor = [&](EventOp op, const std::string& path) {
    for (;;) {
      WatchItem item = w.Next();
      auto* e = std::get_if<FileEvent>(&item);
      if (!e) return false;
      if (e->Op == op && e->Path == path) return true;
    }
  };
  write("ready");  // reported once the first rounds are behind
  const bool ready = waitFor(EventOp::Create, p("ready"));
  const auto start = std::chrono::steady_clock::now();
  static_cast<char*>(map)[0] = 'X';
  struct stat st;
  ASSERT_EQ(::stat(p("mapped").c_str(), &st), 0);
  const bool moved = st.st_mtim.tv_sec != 1'000'000'000;
  const bool reported = ready && moved && waitFor(EventOp::Write, p("mapped"));
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  deadline.join();
  w.Close();
  poller.join();
  ::munmap(map, 10);
  ASSERT_TRUE(ready);
  if (!moved) GTEST_SKIP() << "this file system does not move the time on a mapped write";
  EXPECT_TRUE(reported) << "not reported within 35 s";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(35));
}

// The safety listing is spread over the rescan period, a slice of folders in a round: a change
// that sends no notification (here a folder whose watch listens elsewhere, as a write through a
// shared mapping) is reported within one pass, and no round lists everything.
TEST_F(TreeWatcherTest, AutoModeSpreadsTheSafetyListingAndFindsUnnotifiedChangesWithinAPass) {
  constexpr int kFolders = 8;
  for (int i = 0; i < kFolders; ++i) {
    mkdir("d" + std::to_string(i));
    write("d" + std::to_string(i) + "/f", "before");
  }
  age();
  char quietTmpl[] = "/tmp/vorn-quiet-XXXXXX";
  ASSERT_NE(::mkdtemp(quietTmpl), nullptr);
  const std::string quiet = quietTmpl, blind = p("d3");
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  w.SetRescanPeriod(std::chrono::seconds(1));
  w.SetSliceEntriesForTesting(2);  // 17 entries: 8 slices
  std::atomic<int> namesRead = 0;
  w.AddNameFilter([&](std::string_view) {
    ++namesRead;
    return true;
  });
  w.SetAddWatchForTesting([&](int fd, const char* path, uint32_t mask) {
    return ::inotify_add_watch(fd, path == blind ? quiet.c_str() : path, mask);
  });
  ASSERT_TRUE(w.AddRecursive(root));
  const int everything = namesRead;
  EXPECT_EQ(everything, 1 + 2 * kFolders);
  namesRead = 0;
  EXPECT_TRUE(round(w).empty());
  EXPECT_EQ(namesRead, 0) << "the folders were watched as they were first listed";

  write("d3/f", "written without a notification");
  int sliceRounds = 0;
  Strings reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reported.empty() && std::chrono::steady_clock::now() < deadline) {
    namesRead = 0;
    reported = describe(round(w));
    if (namesRead > 0) {
      ++sliceRounds;
      EXPECT_LT(namesRead, everything) << "a round lists one slice, not everything";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove_all(quiet);
  EXPECT_EQ(reported, Strings{"Write d3/f"});
  EXPECT_GE(sliceRounds, 1);
  EXPECT_LE(sliceRounds, 8) << "reported within one pass of 8 slices";
}

// Rounds that list a slice report the notified folders' changes like any other round: each
// change comes in the round right after it, through whole passes of the spread listing.
TEST_F(TreeWatcherTest, AutoModeReportsNotifiedChangesInTheNextRoundWhileAPassRuns) {
  constexpr int kFolders = 8;
  for (int i = 0; i < kFolders; ++i) {
    mkdir("d" + std::to_string(i) + "/sub");
    write("d" + std::to_string(i) + "/sub/f", "x");
  }
  age();
  TreeWatcher w;
  w.SetWatchMode(WatchMode::kAuto);
  w.SetRescanPeriod(std::chrono::seconds(1));
  w.SetSliceEntriesForTesting(3);  // 25 entries: 8 slices
  ASSERT_TRUE(w.AddRecursive(root));
  EXPECT_TRUE(round(w).empty());
  const auto start = std::chrono::steady_clock::now();
  int k = 0;
  // Two periods: every slice is listed at least once between these rounds.
  for (; std::chrono::steady_clock::now() - start < std::chrono::seconds(2) || k < 16; ++k) {
    const std::string dir = "d" + std::to_string(k % kFolders) + (k % 2 ? "/sub" : "");
    const std::string file = dir + "/new" + std::to_string(k);
    write(file);
    ASSERT_EQ(describe(round(w)), (Strings{"Write " + dir, "Create " + file})) << "round " << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(round(w).empty());
}

// A file made in a notified folder while a round lists a slice, or everything, is handed on
// by a round that follows that one at once: the pause after it is an hour here. The name
// filter makes the file while the round is under way, in the folder it listed first (which that
// round does not read again).
TEST_F(TreeWatcherTest, AutoModeListsFoldersNotifiedDuringAWideRoundWithoutThePause) {
  for (const bool seeded : {false, true}) {
    SCOPED_TRACE(seeded ? "everything listed after a seeded reference" : "a slice listed");
    fs::remove_all(root);
    mkdir("a");
    mkdir("b");
    write("a/ma");
    write("b/mb");
    age();
    TreeWatcher w;
    w.SetWatchMode(WatchMode::kAuto);
    w.SetRescanPeriod(std::chrono::seconds(1));
    w.SetSliceEntriesForTesting(1000);  // one slice: the whole tree
    std::atomic<bool> armed = false;
    std::string firstMarker, made;  // used on the polling thread only
    w.AddNameFilter([&](std::string_view name) {
      if (!armed || !made.empty() || (name != "ma" && name != "mb")) return true;
      if (firstMarker.empty()) {
        firstMarker = name;
      } else if (name != firstMarker) {
        made = (firstMarker == "ma" ? "a" : "b") + std::string("/new");
        write(made);
      }
      return true;
    });
    ASSERT_TRUE(w.AddRecursive(root));
    const auto passStarted = std::chrono::steady_clock::now();
    if (seeded) {
      std::vector<std::string> paths;
      std::vector<TreeWatcher::ListedEntry> saved;
      w.VisitReference([&](const TreeWatcher::ListedEntry& e) {
        paths.emplace_back(e.path);
        saved.push_back(e);
      });
      for (size_t i = 0; i < saved.size(); ++i) saved[i].path = paths[i];
      ASSERT_TRUE(w.SeedReference(saved));
    } else {
      // The pass of one slice started in AddRecursive; its slice is due a period later.
      std::this_thread::sleep_until(passStarted + std::chrono::milliseconds(1100));
    }
    armed = true;
    std::thread poller([&] { (void)w.Start(std::chrono::hours(1)); });
    Strings seen;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool created = false;
    while (!created) {
      auto item = w.NextUntil(guard);
      if (!item) break;
      auto* e = std::get_if<FileEvent>(&*item);
      ASSERT_NE(e, nullptr);
      seen.push_back(std::string(opName(e->Op)) + " " + rel(e->Path));
      created = e->Op == EventOp::Create;
    }
    w.Close();
    poller.join();
    ASSERT_FALSE(made.empty()) << "the wide round did not read both markers";
    EXPECT_EQ(seen, (Strings{"Write " + made.substr(0, 1), "Create " + made}));
  }
}

}  // namespace
}  // namespace vorn
