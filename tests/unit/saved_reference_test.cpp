// The watcher's reference as durable mode saves and restores it: a visit seeded back gives no
// events, a seed older than the tree gives exactly the changes since, and the resume decides
// which removals are safe to deliver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "base/format.h"
#include "durable/durable_state.h"
#include "inode_reuse.h"
#include "log_capture.h"
#include "process.h"
#include "service/watch_run.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

using Events = std::set<std::string>;  // "Op relative-path[->new]"

class SavedReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (dir.path() / "in").string();
    makeTree();
  }
  // The tree every test starts from, all of it aged.
  void makeTree() {
    fs::create_directories(root + "/sub/deep");
    fs::create_directories(root + "/tmp#");
    for (const char* f : {"a", "b", "c", "d", "sub/e", "sub/deep/f", "tmp#/g"}) put(f, f);
    age();
  }
  void put(const std::string& rel, const std::string& content) {
    WriteFile(root + "/" + rel, content);
  }
  // Gives every entry an old time, so that any later change surely moves it.
  void age() {
    struct timespec ts[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const auto& e : fs::recursive_directory_iterator(root))
      ::utimensat(AT_FDCWD, e.path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, root.c_str(), ts, 0);
  }
  std::unique_ptr<TreeWatcher> watcher() {
    auto w = std::make_unique<TreeWatcher>(1);
    w->AddNameFilter(WatchedName);
    EXPECT_TRUE(w->AddRecursive(root));
    return w;
  }
  std::string rel(const std::string& p) const {
    return p == root ? "." : p.substr(root.size() + 1);
  }
  Events round(TreeWatcher& w) {
    Events out;
    static const char* names[] = {"Create", "Write", "Remove", "Rename", "Chmod", "Move"};
    EXPECT_TRUE(w.Round([&](const FileEvent& e) {
      std::string s = std::string(names[static_cast<int>(e.Op)]) + " ";
      s += e.Op == EventOp::Rename || e.Op == EventOp::Move ? rel(e.OldPath) + "->" + rel(e.Path)
                                                            : rel(e.Path);
      out.insert(s);
      return true;
    }));
    return out;
  }
  std::vector<SavedEntry> visit(TreeWatcher& w) {
    std::vector<SavedEntry> out;
    w.VisitReference([&](const TreeWatcher::ListedEntry& e) {
      out.push_back({e, std::string(e.path)});
    });
    return out;
  }
  static std::vector<TreeWatcher::ListedEntry> listed(const std::vector<SavedEntry>& s) {
    std::vector<TreeWatcher::ListedEntry> out;
    for (const auto& e : s) out.push_back({e, e.path});
    return out;
  }

  TempDir dir;
  std::string root;
};

TEST_F(SavedReferenceTest, AVisitSeededBackGivesNoEvents) {
  auto first = watcher();
  auto saved = visit(*first);
  // The folder the name filter leaves out is not listed, what it holds is.
  auto has = [&](const std::string& r) {
    return std::any_of(saved.begin(), saved.end(),
                       [&](auto& e) { return e.path == root + "/" + r; });
  };
  EXPECT_FALSE(has("tmp#"));
  EXPECT_TRUE(has("tmp#/g"));
  EXPECT_TRUE(has("sub/deep/f"));

  auto second = watcher();
  ASSERT_TRUE(second->SeedReference(listed(saved)));
  EXPECT_EQ(round(*second), Events{});
  EXPECT_EQ(visit(*second).size(), saved.size());
}

TEST_F(SavedReferenceTest, AnOlderSeedGivesTheChangesSinceAsEvents) {
  auto saved = visit(*watcher());
  put("a", "rewritten");
  fs::remove(root + "/b");
  fs::rename(root + "/c", root + "/c2");
  fs::rename(root + "/d", root + "/sub/d");
  put("tmp#/h", "new");
  fs::remove_all(root + "/sub/deep");

  auto w = watcher();
  ASSERT_TRUE(w->SeedReference(listed(saved)));
  // tmp# changed too, but the name filter leaves it out.
  EXPECT_EQ(round(*w),
            (Events{"Write .", "Write a", "Write sub", "Rename c->c2", "Move d->sub/d",
                    "Create tmp#/h", "Remove b", "Remove sub/deep", "Remove sub/deep/f"}));
  EXPECT_EQ(round(*w), Events{});
}

TEST_F(SavedReferenceTest, SeedingAfterPollingStartedIsRefused) {
  auto w = watcher();
  std::thread poll([&] { (void)w->Start(std::chrono::milliseconds(10)); });
  ASSERT_TRUE(testing::WaitFor([&] { return !w->SeedReference({}).has_value(); }));
  w->Close();
  poll.join();
}

// Durable mode's resume: what a second start delivers after the tree changed while stopped.
class ResumeTest : public SavedReferenceTest {
 protected:
  std::unique_ptr<DurableState> state() {
    auto s = DurableState::Open((dir.path() / "state").string());
    EXPECT_TRUE(s) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  // One start: resume, the first round's events, and the save that follows them.
  Events run() {
    auto s = state();
    auto w = watcher();
    w->SetListener(s.get());
    EXPECT_TRUE(s->Resume(*w));
    Events out = round(*w);
    EXPECT_TRUE(s->Save(*w));
    return out;
  }
  void removeFiles(std::initializer_list<const char*> names) {
    for (const char* n : names) fs::remove_all(root + "/" + n);
  }
  std::string heldWarning(int n, const std::string& why) const {
    return "Warning: resume holds back " + std::to_string(n) + " removal(s) under " + root + ": " +
           why + "; the mirror keeps those copies. To apply them, run vornfilesync " +
           "-accept-removals " + root + " or add that folder as a line of " +
           (dir.path() / "state" / "accept-removals").string();
  }
  // A hold from an earlier start is logged with the time it began, which the test cannot know.
  bool hasHeldSince(int n, const std::string& why) const {
    const std::string full = heldWarning(n, "held since @: " + why);
    const std::string head = full.substr(0, full.find('@'));
    const std::string tail = full.substr(full.find('@') + 1);
    for (const auto& l : log.Lines()) {
      if (l.size() >= head.size() + tail.size() && l.starts_with(head) && l.ends_with(tail))
        return true;
    }
    return false;
  }
  LogCapture log;
};

TEST_F(ResumeTest, FirstStartIsQuietAndANextStartWithoutChangesToo) {
  EXPECT_EQ(run(), Events{});
  EXPECT_EQ(run(), Events{});
  const auto lines = log.Lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("Resume"); }));
}

TEST_F(ResumeTest, ChangesWhileStoppedAreDeliveredAndSummed) {
  run();
  put("new", "n");
  put("a", "changed");
  removeFiles({"b"});
  EXPECT_EQ(run(), (Events{"Write .", "Write a", "Create new", "Remove b"}));
  EXPECT_TRUE(log.Has("Resume: 1 created, 2 changed, 1 removed since the listing saved in " +
                      (dir.path() / "state").string()));
}

// The saved listing merged with the first one, case by case: what the start sums up, what the
// first round delivers, and whether the start wrote a new listing (only when something changed;
// otherwise the saved listing and its log go on as they are).
TEST_F(ResumeTest, EachKindOfChangeWhileStoppedIsSummedAndDelivered) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* summed;  // "created changed removed", or "" for no Resume line
    Events events;
  };
  auto sameTime = [&](const std::string& rel) {
    struct timespec ts[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), ts, 0), 0);
  };
  const std::vector<Case> cases = {
      {"same", [] {}, "", {}},
      {"size changed under the same time",
       [&] {
         put("a", "longer than before");
         sameTime("a");
       },
       "0 1 0",
       {"Write a"}},
      {"time changed", [&] { put("a", "A"); }, "0 1 0", {"Write a"}},
      {"added", [&] { put("new", "n"); }, "1 1 0", {"Write .", "Create new"}},
      {"removed", [&] { removeFiles({"b"}); }, "0 1 1", {"Write .", "Remove b"}},
      {"renamed (same inode)",
       [&] { fs::rename(root + "/c", root + "/c2"); },
       "1 1 1",
       {"Write .", "Rename c->c2"}},
      {"file become a folder",
       [&] {
         removeFiles({"d"});
         fs::create_directories(root + "/d");
       },
       "0 2 0",
       {"Write .", "Write d", "Chmod d"}},
  };
  const fs::path listing = dir.path() / "state" / "listing";
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(listing.c_str(), &st), 0);
    return st.st_ino;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run();
    age();
    run();  // saved with every time as the tree has it now
    log.Clear();
    c.change();
    const auto before = inode();
    auto s = state();
    auto w = watcher();
    w->SetListener(s.get());
    ASSERT_TRUE(s->Resume(*w));
    EXPECT_EQ(inode() != before, std::string(c.summed) != "") << "listing written at start";
    EXPECT_EQ(round(*w), c.events);
    EXPECT_TRUE(s->Save(*w));
    const auto lines = log.Lines();
    const auto summed = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("Resume"); });
    if (std::string(c.summed).empty()) {
      EXPECT_EQ(summed, lines.end()) << *summed;
    } else {
      int n[3];
      ASSERT_EQ(std::sscanf(c.summed, "%d %d %d", &n[0], &n[1], &n[2]), 3);
      EXPECT_TRUE(log.Has(
          fmt::format("Resume: {} created, {} changed, {} removed since the listing saved in {}",
                      n[0], n[1], n[2], (dir.path() / "state").string())))
          << (summed == lines.end() ? "no Resume line" : *summed);
    }
    EXPECT_EQ(run(), Events{}) << "the state saved after the changes";
  }
}

// An entry the log added after the listing was written comes last in the saved listing, out of
// the order the tree is listed in: the merge still finds it, and what follows it.
TEST_F(ResumeTest, AnEntryOnlyInTheLogIsFoundOutOfOrder) {
  run();
  {
    auto s = state();
    auto w = watcher();
    w->SetListener(s.get());
    ASSERT_TRUE(s->Resume(*w));
    put("sub/deep/late", "l");
    EXPECT_EQ(round(*w), (Events{"Write sub/deep", "Create sub/deep/late"}));
    for (uint64_t i = 0; i < w->HandedOver(); ++i) s->NoteChange();
    s->AfterRound(*w);  // appended to the log; the run is then killed: no listing written
  }
  const std::string saved = testing::ReadFile(dir.path() / "state" / "listing");
  ASSERT_GT(fs::file_size(dir.path() / "state" / "listing-log"), 16u) << "nothing appended";
  log.Clear();
  removeFiles({"a"});
  EXPECT_EQ(run(), (Events{"Write .", "Remove a"}));
  EXPECT_TRUE(log.Has("Resume: 0 created, 1 changed, 1 removed since the listing saved in " +
                      (dir.path() / "state").string()));
  EXPECT_NE(testing::ReadFile(dir.path() / "state" / "listing"), saved);
  // Without changes the log goes on where it ended, and is replayed at the next start.
  log.Clear();
  EXPECT_EQ(run(), Events{});
  EXPECT_EQ(run(), Events{});
  EXPECT_FALSE(log.Has("Resume: 0 created, 0 changed, 0 removed since the listing saved in " +
                       (dir.path() / "state").string()));
}

// A delivery that an earlier run made but could not save in its listing (it was killed) is
// checked again at the next start, and stays in the journal until a listing saved after a round
// holds it: the listing the start saves before any round is still the earlier run's, and a kill
// then would leave the mirror's copy unknown to both.
TEST_F(ResumeTest, ADeliveryCheckedAtStartStaysInTheJournalUntilARoundIsSaved) {
  run();
  const std::string path = root + "/late";
  const PendingEntry settled{.remove = false, .make = PendingEntry::Make::kNone, .from = {}};
  {
    auto killed = state();
    ASSERT_TRUE(killed->Journal().Set(path, settled));
  }
  auto s = state();
  auto w = watcher();
  // The start's retry records it as owed, delivers it once more and keeps it until saved.
  ASSERT_TRUE(s->Journal().Set(path, PendingEntry{}));
  ASSERT_TRUE(s->Journal().Set(path, settled));
  w->SetListener(s.get());
  EXPECT_TRUE(s->Resume(*w));
  EXPECT_TRUE(s->Journal().Get(path)) << "cleared by the listing saved at start";
  round(*w);
  // The event loop has finished with everything the watcher handed over.
  for (uint64_t i = 0; i < w->HandedOver(); ++i) s->NoteChange();
  s->AfterRound(*w);
  EXPECT_TRUE(s->Save(*w));
  EXPECT_FALSE(s->Journal().Get(path)) << "kept after a round's listing was saved";
}

// An append that kept the modification time (coarse timestamps) is still a change.
TEST_F(ResumeTest, ASizeChangeUnderTheSavedTimeIsDelivered) {
  run();
  put("a", "longer than before");
  struct timespec ts[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a").c_str(), ts, 0), 0);
  EXPECT_EQ(run(), Events{"Write a"});
  EXPECT_TRUE(log.Has("Resume: 0 created, 1 changed, 0 removed since the listing saved in " +
                      (dir.path() / "state").string()));
}

// A file removed while stopped and another one made with its size and time that got the freed
// inode number (cp -p, tar, rsync -t) is no rename: the saved birth tells them apart.
TEST_F(ResumeTest, AFileBornAgainWithAFreedInodeWhileStoppedIsNoRename) {
  if (!testing::BirthTimeKnown(root)) {
    GTEST_SKIP() << "the file system of " << root << " reports no birth times";
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    put("x", "payload");
    age();
    run();  // saves the listing with x
    if (!testing::ReplaceReusingInode(root + "/x", root + "/y", "PAYLOAD")) continue;
    EXPECT_EQ(run(), (Events{"Write .", "Create y", "Remove x"}));
    return;
  }
  GTEST_SKIP() << "the file system never gave a freed inode number out again";
}

// A file made anew while stopped with the size and time of the one it replaced is a change: its
// birth tells them apart, and the start sums it up and saves a new listing.
TEST_F(ResumeTest, AFileBornAgainWithItsSizeAndTimeWhileStoppedIsAChange) {
  if (!testing::BirthTimeKnown(root)) {
    GTEST_SKIP() << "the file system of " << root << " reports no birth times";
  }
  run();
  removeFiles({"a"});
  put("a", "A");
  age();  // every time as it was saved
  EXPECT_EQ(run(), Events{"Write a"});
  EXPECT_TRUE(log.Has("Resume: 0 created, 1 changed, 0 removed since the listing saved in " +
                      (dir.path() / "state").string()));
}

// A folder whose removal a start held, and a folder made later that got its freed inode number,
// are no rename at a later start: taken for one, the removals held beneath the old folder would
// follow it to the new one and be asked for there, of entries that never were there. The held
// file keeps the birth that tells the two apart; a held file of an older version keeps none, and
// without a birth to compare they are not paired either.
TEST_F(ResumeTest, AFolderMadeWithTheInodeOfAHeldOneIsNoRename) {
  if (!testing::BirthTimeKnown(root)) {
    GTEST_SKIP() << "the file system of " << root << " reports no birth times";
  }
  const std::string staged = (dir.path() / "staged").string();
  const fs::path heldFile = dir.path() / "state" / "held-removals";
  const fs::path accept = dir.path() / "state" / "accept-removals";
  for (const bool birthsKept : {true, false}) {
    SCOPED_TRACE(birthsKept ? "the held file as written" : "a held file without births");
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
      fs::remove_all(dir.path() / "state");
      fs::remove_all(root);
      makeTree();
      run();
      removeFiles({"a", "b", "c", "d"});
      // Made beside the watched tree, so that the start that holds sub does not see it.
      reused = testing::RemakeFolderReusingInode(root + "/sub", staged);
    }
    if (!reused) GTEST_SKIP() << "the file system never gave a freed inode number out again";
    log.Clear();
    EXPECT_EQ(run(), Events{"Write ."});
    ASSERT_TRUE(log.Has(heldWarning(8, "8 of its 9 entries went at once")));
    if (!birthsKept) {
      const std::string text = testing::ReadFile(heldFile);
      const std::string older = std::regex_replace(text, std::regex(R"(,"birth":\d+)"), "");
      ASSERT_NE(older, text) << "no birth in the held file";
      WriteFile(heldFile, older);
    }
    fs::rename(staged, root + "/new");
    put("new/x", "x");
    EXPECT_EQ(run(), (Events{"Write .", "Create new", "Create new/x"}));
    // Still held where they were, and delivered there once accepted.
    WriteFile(accept, "");
    EXPECT_EQ(run(), (Events{"Remove a", "Remove b", "Remove c", "Remove d", "Remove sub",
                             "Remove sub/e", "Remove sub/deep", "Remove sub/deep/f"}));
    EXPECT_EQ(run(), Events{});
  }
}

// A held removal whose entry comes back with the size and time it had but born anew (restored
// with cp -p, tar or rsync -t) is a change at the next start: the held file keeps the birth that
// tells it apart, so the mirror's copy of the removed file is replaced.
TEST_F(ResumeTest, AHeldEntryBackWithItsSizeAndTimeButBornAgainIsAChange) {
  if (!testing::BirthTimeKnown(root)) {
    GTEST_SKIP() << "the file system of " << root << " reports no birth times";
  }
  run();
  removeFiles({"a", "b", "c", "d", "sub"});
  EXPECT_EQ(run(), Events{"Write ."});
  ASSERT_TRUE(log.Has(heldWarning(8, "8 of its 9 entries went at once")));
  put("a", "A");
  age();
  log.Clear();
  EXPECT_EQ(run(), (Events{"Write .", "Write a"}));
  EXPECT_TRUE(log.Has("1 held removal(s) under " + root +
                      " are no longer pending: those entries are back"));
}

// What the journal says an earlier run delivered or tried, and no saved listing holds (the run
// was killed first), is compared at the first round like the rest: gone, its removal is reported
// (and judged by the guard) rather than left to the mirror's own check.
TEST_F(ResumeTest, WhatTheJournalSaysTheMirrorMayHoldIsComparedAtTheFirstRound) {
  const PendingEntry settled{.remove = false, .make = PendingEntry::Make::kNone, .from = {}};
  const PendingEntry removal{.remove = true, .make = PendingEntry::Make::kNone, .from = {}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, PendingEntry>> journaled;
    std::function<void()> change;
    Events events;
  };
  const std::vector<Case> cases = {
      {"a copy made, its file gone", {{"late", settled}}, [] {}, {"Remove late"}},
      {"a copy pending, its file gone", {{"late", PendingEntry{}}}, [] {}, {"Remove late"}},
      {"a removal pending", {{"late", removal}}, [] {}, {}},
      {"a folder made with a file in it, both gone",
       {{"made", settled}, {"made/x", settled}, {"made-too", settled}},
       [] {},
       {"Remove made", "Remove made/x", "Remove made-too"}},
      {"beneath what the saved listing has as a file", {{"a/x", settled}}, [] {}, {}},
      {"its file there now",
       {{"late", settled}},
       [&] { put("late", "l"); },
       {"Write .", "Create late"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "state");
    fs::remove(root + "/late");
    run();
    {
      auto killed = state();
      for (const auto& [rel, e] : c.journaled)
        ASSERT_TRUE(killed->Journal().Set(root + "/" + rel, e));
    }
    c.change();
    EXPECT_EQ(run(), c.events);
  }
}

// At a start the half rule has no floor: strictly more than half of a watched folder's entries
// gone at once are held, half of them are delivered.
TEST_F(ResumeTest, MoreThanHalfOfTheEntriesGoneAtAStartAreHeld) {
  struct Case {
    int entries, gone;
    bool held;
  };
  for (const Case& c :
       {Case{10, 5, false}, Case{10, 6, true}, Case{101, 50, false}, Case{101, 51, true}}) {
    SCOPED_TRACE(fmt::format("{} of {}", c.gone, c.entries));
    fs::remove_all(dir.path() / "state");
    fs::remove_all(root);
    fs::create_directories(root);
    for (int i = 0; i < c.entries; ++i) put(fmt::format("f{:03}", i), "x");
    age();
    run();
    log.Clear();
    Events removals;
    for (int i = 0; i < c.gone; ++i) {
      fs::remove(root + fmt::format("/f{:03}", i));
      removals.insert(fmt::format("Remove f{:03}", i));
    }
    Events got = run();
    got.erase("Write .");
    EXPECT_EQ(got, c.held ? Events{} : removals);
    EXPECT_EQ(log.Has(heldWarning(
                  c.gone, fmt::format("{} of its {} entries went at once", c.gone, c.entries))),
              c.held);
  }
}

TEST_F(ResumeTest, UnsafeRemovalsAreHeldUntilAccepted) {
  run();
  // Listed beneath the folder: a b c d sub sub/e sub/deep sub/deep/f tmp#/g (tmp# is left out).
  removeFiles({"a", "b", "c", "d", "sub"});
  put("late", "l");
  EXPECT_EQ(run(), (Events{"Write .", "Create late"}));
  EXPECT_TRUE(log.Has(heldWarning(8, "8 of its 9 entries went at once")));

  // Still held at the next start, with the reason they were held for.
  log.Clear();
  EXPECT_EQ(run(), Events{});
  EXPECT_TRUE(hasHeldSince(8, "8 of its 9 entries went at once"));

  const fs::path accept = dir.path() / "state" / "accept-removals";
  WriteFile(accept, "");
  EXPECT_EQ(run(), (Events{"Remove a", "Remove b", "Remove c", "Remove d", "Remove sub",
                           "Remove sub/e", "Remove sub/deep", "Remove sub/deep/f"}));
  EXPECT_FALSE(fs::exists(accept));
  EXPECT_EQ(run(), Events{});
}

TEST_F(ResumeTest, HalfOfTheEntriesGoneIsStillDelivered) {
  run();
  removeFiles({"a", "b", "c", "d"});  // 4 of 9
  EXPECT_EQ(run(), (Events{"Write .", "Remove a", "Remove b", "Remove c", "Remove d"}));
}

// Without a readable listing the changes made while stopped are unknown: everything is delivered
// once as created, and nothing as removed.
TEST_F(ResumeTest, ATornSavedListingCatchesUpAsAFirstSync) {
  run();
  const fs::path listing = dir.path() / "state" / "listing";
  const std::string whole = testing::ReadFile(listing);
  WriteFile(listing, whole.substr(0, whole.size() / 2));
  put("new", "n");
  removeFiles({"a"});
  EXPECT_EQ(run(),
            (Events{"Create b", "Create c", "Create d", "Create new", "Create sub", "Create sub/e",
                    "Create sub/deep", "Create sub/deep/f", "Create tmp#/g"}));
  EXPECT_TRUE(log.Has("Warning: saved listing " + listing.string() +
                      " is unreadable (saved listing torn or damaged (checksum mismatch)); "
                      "catching up as a first sync does: every file is delivered once (the "
                      "mirror copies what is missing or differs) and nothing is removed"));
  // The next save replaced it whole.
  put("newer", "n");
  EXPECT_EQ(run(), (Events{"Write .", "Create newer"}));
}

}  // namespace
}  // namespace vorn
