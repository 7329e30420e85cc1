// The local mirror's pending deliveries, one table row or test per way the mirror used to end
// different from the watched tree for good: events handed on in the watcher's order (changes,
// then renames and moves, then creations, then removals), failures of the destination, changes
// of type and renames of pending files.
#include "mirror/local_mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/flush.h"
#include "log_capture.h"
#include "mirror_helpers.h"
#include "process.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventFor;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

int failingSync(int) {
  errno = EIO;
  return -1;
}

// Puts fsync back however the test ends.
struct ScopedSync {
  explicit ScopedSync(FileSyncForTesting s) { SetFileSyncForTesting(s); }
  ~ScopedSync() { SetFileSyncForTesting(nullptr); }
};

// <tmp>/data/in is watched with working directory <tmp>/data; the mirror is <tmp>/mirror.
class LocalMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(in);
    fs::create_directories(dst / "in");
    auto j = PendingJournal::Open((dir.path() / "pending").string());
    ASSERT_TRUE(j);
    journal = std::move(*j);
  }
  // Short waits, so a test sees retries without a clock of its own.
  std::unique_ptr<LocalMirror> make(bool initialSync = false, bool durable = true,
                                    std::chrono::milliseconds firstRetry = 5ms) {
    LocalMirror::Options o;
    o.journal = durable ? journal.get() : nullptr;
    o.initialSync = initialSync;
    o.batch = batch;
    o.watcherCaughtUp = caughtUp;
    o.watcherLists = lists;
    return std::make_unique<LocalMirror>(
        dst.string(), data.string(), o,
        RetrySchedule(firstRetry, std::max(firstRetry, std::chrono::milliseconds(20))));
  }
  // What a run killed before its listing was saved leaves behind: the mirror's copy of rel (in
  // a folder whose source is there) and the settled entry that has the next start check it;
  // the journal is then read back as that start reads it.
  bool leaveUncheckedCopy(const std::string& rel) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    fs::create_directories(M(rel).parent_path());
    WriteFile(M(rel), "copied by the run before, which was killed");
    return journal->Settle(P(rel), true) && reopenJournal();
  }
  // The next start's journal: read back from its file.
  bool reopenJournal() {
    auto j = PendingJournal::Open((dir.path() / "pending").string());
    if (!j) return false;
    journal = std::move(*j);
    return true;
  }
  // The next start: the journal read back, a new mirror over it, its retries run until the
  // mirror has nothing at rel (what a start after a crash must come to).
  bool startAgainUntilGone(const std::string& rel) {
    if (!reopenJournal()) return false;
    auto mirror = make();
    return WaitFor([&] {
      mirror->RunDue();
      return !fs::exists(M(rel));
    });
  }
  // Runs the mirror's retries until nothing is pending or the limit passes.
  bool settle(LocalMirror& m, std::chrono::milliseconds limit = 10s) {
    return WaitFor(
        [&] {
          m.RunDue();
          return journal->Count() == 0;
        },
        limit);
  }
  std::string P(const std::string& rel) const { return (in / rel).string(); }
  // The journal holds work still to do at path (not only a settled entry).
  bool owes(const std::string& path) const {
    auto e = journal->Get(path);
    return e && !e->Settled();
  }
  fs::path M(const std::string& rel) const { return dst / "in" / rel; }

  // The mirror holds exactly the watched tree: the same types, and files of the same content.
  std::map<std::string, std::string> tree(const fs::path& root) const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      out[fs::relative(e.path(), root)] =
          e.is_directory() ? std::string("<dir>") : ReadFile(e.path());
    }
    return out;
  }
  void expectEqualTrees() const { EXPECT_EQ(tree(dst / "in"), tree(in)); }

  TempDir dir;
  fs::path data = dir.path() / "data", in = data / "in", dst = dir.path() / "mirror";
  std::unique_ptr<PendingJournal> journal;
  std::function<bool()> caughtUp;  // the watcher's catching up, where a test plays it
  std::function<bool(const std::string&)> lists;  // what the watcher's listing holds, likewise
  bool batch = false;  // copies handed on back to back are put in place together
  testing::LogCapture log;
};

// One row per numbered way of diverging; `change` edits the source and returns the events the
// watcher would hand on, in its order; `before` sets up source and mirror as they were.
TEST_F(LocalMirrorTest, EveryKindOfChangeEndsWithTheMirrorEqualToTheSource) {
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<std::vector<FileEvent>()> change;
  };
  auto both = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    fs::create_directories(M(rel).parent_path());
    WriteFile(P(rel), content);
    WriteFile(M(rel), content);
  };
  auto dirBoth = [&](const std::string& rel) {
    fs::create_directories(P(rel));
    fs::create_directories(M(rel));
  };
  const Case cases[] = {
      {"a move into a new folder comes before the folder's creation",
       [&] { both("b.txt", "moved"); },
       [&] {
         fs::create_directory(P("new"));
         fs::rename(P("b.txt"), P("new/b.txt"));
         return std::vector<FileEvent>{EventFor(EventOp::Write, in.string()),
                                       EventFor(EventOp::Move, P("new/b.txt"), P("b.txt")),
                                       EventFor(EventOp::Create, P("new"))};
       }},
      {"a file in a new folder comes before the folder", [] {},
       [&] {
         fs::create_directories(P("n1/n2"));
         WriteFile(P("n1/n2/f"), "deep");
         return std::vector<FileEvent>{EventFor(EventOp::Create, P("n1/n2/f")),
                                       EventFor(EventOp::Create, P("n1/n2")),
                                       EventFor(EventOp::Create, P("n1"))};
       }},
      {"a file replaced by a folder of the same name", [&] { both("x", "was a file"); },
       [&] {
         fs::remove(P("x"));
         fs::create_directory(P("x"));
         WriteFile(P("x/y"), "inside");
         return std::vector<FileEvent>{EventFor(EventOp::Write, P("x")),
                                       EventFor(EventOp::Create, P("x/y"))};
       }},
      {"a folder replaced by a file of the same name", [&] { both("z/w", "inside"); },
       [&] {
         fs::remove_all(P("z"));
         WriteFile(P("z"), "now a file");
         auto removed = EventFor(EventOp::Remove, P("z/w"));
         return std::vector<FileEvent>{EventFor(EventOp::Write, P("z")), removed};
       }},
      {"a folder renamed, its entries moved in any order",
       [&] {
         both("d/a", "a");
         both("d/s/b", "b");
       },
       [&] {
         fs::rename(P("d"), P("e"));
         return std::vector<FileEvent>{EventFor(EventOp::Move, P("e/s/b"), P("d/s/b")),
                                       EventFor(EventOp::Rename, P("e"), P("d")),
                                       EventFor(EventOp::Move, P("e/a"), P("d/a")),
                                       EventFor(EventOp::Move, P("e/s"), P("d/s"))};
       }},
      {"a folder renamed twice while a file in it changed: the file is no move but a removal",
       [&] {
         both("o/changed", "old");
         both("o/kept", "kept");
       },
       [&] {
         WriteFile(P("o/changed"), "new and longer");
         fs::rename(P("o/changed"), P("o/renamed"));
         fs::rename(P("o"), P("p"));
         fs::rename(P("p"), P("q"));
         return std::vector<FileEvent>{EventFor(EventOp::Rename, P("q"), P("o")),
                                       EventFor(EventOp::Move, P("q/kept"), P("o/kept")),
                                       EventFor(EventOp::Create, P("q/renamed")),
                                       EventFor(EventOp::Remove, P("o/changed"))};
       }},
      {"entries moved inside a folder that is renamed in the same round: the moves name the "
       "folder's old path, the mirror's copies lie under its new one",
       [&] {
         both("n/f", "f");
         both("n/s/g", "g");
       },
       [&] {
         fs::create_directories(P("n/t/u"));
         fs::rename(P("n/f"), P("n/t/u/f"));
         fs::rename(P("n/s"), P("n/r"));
         fs::rename(P("n"), P("m"));
         return std::vector<FileEvent>{EventFor(EventOp::Rename, P("m"), P("n")),
                                       EventFor(EventOp::Move, P("m/r"), P("n/s")),
                                       EventFor(EventOp::Move, P("m/r/g"), P("n/s/g")),
                                       EventFor(EventOp::Move, P("m/t/u/f"), P("n/f")),
                                       EventFor(EventOp::Create, P("m/t")),
                                       EventFor(EventOp::Create, P("m/t/u"))};
       }},
      {"a folder removed with what is in it",
       [&] {
         both("r/a", "a");
         dirBoth("r/s");
       },
       [&] {
         fs::remove_all(P("r"));
         return std::vector<FileEvent>{EventFor(EventOp::Remove, P("r/a")),
                                       EventFor(EventOp::Remove, P("r")),
                                       EventFor(EventOp::Remove, P("r/s"))};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in);
    fs::remove_all(dst / "in");
    fs::create_directories(in);
    fs::create_directories(dst / "in");
    c.before();
    auto mirror = make();
    for (const auto& e : c.change()) mirror->Handle(e);
    EXPECT_TRUE(settle(*mirror)) << journal->Count() << " entries left";
    expectEqualTrees();
  }
}

// Folder creations and copies that fail (here: the mirror's flush) stay pending and are tried
// again; nothing is cleared before its folder is flushed. Without a journal nothing is kept.
TEST_F(LocalMirrorTest, FailedFolderCreationsAndCopiesStayPendingUntilDone) {
  auto mirror = make();
  fs::create_directory(P("sub"));
  WriteFile(P("sub/f"), "content");
  {
    ScopedSync failing(failingSync);
    mirror->Handle(EventFor(EventOp::Create, P("sub")));
    mirror->Handle(EventFor(EventOp::Create, P("sub/f")));
    mirror->RunDue();
    EXPECT_TRUE(owes(P("sub"))) << "a folder creation counted as done before its flush";
    EXPECT_TRUE(owes(P("sub/f")));
    // Read as a status reader would: the file says so too.
    auto onDisk = PendingJournal::ReadOnly((dir.path() / "pending").string());
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->contains(P("sub/f")) && !onDisk->at(P("sub/f")).Settled());
  }
  EXPECT_TRUE(log.Has("Copy of " + P("sub/f") + " kept pending: next try in 5ms"));
  EXPECT_TRUE(settle(*mirror));
  EXPECT_EQ(ReadFile(M("sub/f")), "content");
  EXPECT_TRUE(log.Has("Pending copy done: " + P("sub/f")));
}

// Copies handed on back to back are put in place together; one that fails then (a folder took
// its place meanwhile, and a rename never replaces a folder) stays pending and is tried again,
// while the others are done.
TEST_F(LocalMirrorTest, AFailedCopyOfABatchStaysPendingAndTheRestAreDone) {
  batch = true;
  auto mirror = make();
  WriteFile(P("a"), "a");
  WriteFile(P("b"), "b");
  mirror->Handle(EventFor(EventOp::Create, P("a")));
  mirror->Handle(EventFor(EventOp::Create, P("b")));
  ASSERT_FALSE(fs::exists(M("a"))) << "not batched";
  fs::create_directories(M("b") / "taken");
  mirror->Flush();
  EXPECT_EQ(ReadFile(M("a")), "a");
  EXPECT_FALSE(owes(P("a")));
  EXPECT_TRUE(owes(P("b"))) << "a failed copy of the batch settled as done";
  EXPECT_TRUE(log.Has("Copy of " + P("b") + " kept pending: next try in 5ms"));
  fs::remove_all(M("b"));
  EXPECT_TRUE(settle(*mirror));
  EXPECT_EQ(ReadFile(M("b")), "b");
}

// A pending copy whose file was renamed while the service was stopped: its tries find no file
// and keep waiting; the rename, reported later, carries it to the new name.
TEST_F(LocalMirrorTest, APendingFileRenamedWhileStoppedIsCarriedByItsRename) {
  WriteFile(P("a"), "old");
  WriteFile(M("a"), "old");
  ASSERT_TRUE(journal->Add(P("a")));  // left pending by the last run
  WriteFile(P("a"), "new content");
  fs::rename(P("a"), P("b"));
  auto mirror = make();
  EXPECT_FALSE(settle(*mirror, 300ms));
  EXPECT_TRUE(owes(P("a"))) << "a try that found no file cleared the entry";
  mirror->Handle(EventFor(EventOp::Rename, P("b"), P("a")));
  EXPECT_TRUE(settle(*mirror));
  EXPECT_FALSE(fs::exists(M("a")));
  EXPECT_EQ(ReadFile(M("b")), "new content");
}

// A copy cut short by a power cut can leave its hidden temporary file and lose the rename that
// followed; the start removes such files beside what is still owed, and nothing else.
TEST_F(LocalMirrorTest, AStartRemovesTheTemporaryFilesOfCopiesStillOwed) {
  fs::create_directories(P("sub"));
  fs::create_directories(M("sub"));
  WriteFile(P("sub/a.txt"), "a");
  ASSERT_TRUE(journal->Add(P("sub/a.txt")));  // left pending by the last run
  const std::string hex = "0123456789abcdef";
  struct Row {
    std::string name;
    bool goes;
  } rows[] = {
      {".a.txt." + hex + "~", true},
      {".a.txt.f123456789abcdef~", true},
      {".a.txt.0123456789ABCDEF~", false},  // not a name the mirror makes
      {".a.txt." + hex, false},
      {".b.txt." + hex + "~", false},  // b.txt owes nothing
      {".a.txt.x" + hex + "~", false},
  };
  for (const auto& r : rows) WriteFile(M("sub/" + r.name), "partial");
  fs::create_directory(M("sub/.a.txt.1123456789abcdef~"));  // a folder is never one
  ASSERT_TRUE(reopenJournal());
  auto mirror = make();
  for (const auto& r : rows) EXPECT_EQ(fs::exists(M("sub/" + r.name)), !r.goes) << r.name;
  EXPECT_TRUE(fs::is_directory(M("sub/.a.txt.1123456789abcdef~")));
  EXPECT_TRUE(log.Has("Removed 2 temporary file(s) that copies cut short left in the mirror " +
                      dst.string()));
  EXPECT_TRUE(settle(*mirror));
  EXPECT_EQ(ReadFile(M("sub/a.txt")), "a");
}

// A change delivered by a run killed before its listing was saved, then undone while the
// service was down: the older listing replays nothing for it, so the start checks the settled
// entry against the source and removes the copy whose source is gone.
TEST_F(LocalMirrorTest, ADeliveryNotYetInTheSavedListingIsCheckedAtTheNextStart) {
  WriteFile(P("late"), "copied just before the kill");
  {
    auto mirror = make();
    mirror->Handle(EventFor(EventOp::Create, P("late")));
    ASSERT_TRUE(fs::exists(M("late")));
  }
  fs::remove(P("late"));
  EXPECT_TRUE(startAgainUntilGone("late"));
}

// A folder the mirror made for a move into it (before the folder's own creation was handed on,
// or already there when it was) and renamed away while the service was down: neither listing
// knows it, so the journal must, and the next start removes the mirror's folder.
TEST_F(LocalMirrorTest, AMirrorFolderWhoseSourceWasRenamedAwayWhileStoppedIsRemoved) {
  struct Case {
    const char* name;
    bool creationHandedOn;  // the folder's own Create came before the kill
    bool mirrorHadIt;       // the mirror held the folder already
  };
  for (const Case& c : {Case{"made for the move, killed before its creation", false, false},
                        Case{"made for the move, its creation handed on", true, false},
                        Case{"in the mirror already, its creation handed on", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in);
    fs::remove_all(dst / "in");
    fs::create_directories(in);
    fs::create_directories(dst / "in");
    (void)journal->Done(P("new"));
    (void)journal->Done(P("new/b"));
    WriteFile(P("b"), "moved");
    WriteFile(M("b"), "moved");
    if (c.mirrorHadIt) fs::create_directory(M("new"));
    {
      auto mirror = make();
      fs::create_directory(P("new"));
      fs::rename(P("b"), P("new/b"));
      mirror->Handle(EventFor(EventOp::Move, P("new/b"), P("b")));
      if (c.creationHandedOn) mirror->Handle(EventFor(EventOp::Create, P("new")));
      ASSERT_EQ(ReadFile(M("new/b")), "moved");
    }
    fs::rename(P("new"), P("renamed"));
    EXPECT_TRUE(startAgainUntilGone("new")) << "the mirror keeps a folder no source stands for";
  }
}

// What an earlier run left owed is checked once the watcher has caught up, not before: a copy
// made for a path the watcher has not reported yet would stay behind should the path be renamed
// before the watcher reports it (it would report only the new name).
TEST_F(LocalMirrorTest, AStartChecksWhatIsLeftPendingOnlyOnceTheWatcherHasCaughtUp) {
  WriteFile(P("late"), "left owed by the run before");
  ASSERT_TRUE(journal->Add(P("late")));
  ASSERT_TRUE(reopenJournal());  // the next start
  bool watcherDone = false;
  caughtUp = [&] { return watcherDone; };
  auto mirror = make();
  for (int i = 0; i < 3; ++i) mirror->RunDue();
  EXPECT_FALSE(fs::exists(M("late"))) << "checked before the watcher caught up";
  ASSERT_TRUE(mirror->NextDue()) << "a deferred check must look again";
  fs::rename(P("late"), P("renamed"));
  watcherDone = true;
  EXPECT_TRUE(settle(*mirror));
  EXPECT_FALSE(fs::exists(M("late"))) << "a copy with no source stays behind";
}

// The same while the watcher, catching up, reports a rename of the folder above such a path
// first: the check moves along with the folder, and the copy that moved with it in the mirror
// goes once the check finds no source beneath the new name.
TEST_F(LocalMirrorTest, AStartCheckMovesAlongWithItsFolder) {
  ASSERT_TRUE(leaveUncheckedCopy("d/late"));  // and the next start
  bool watcherDone = false;
  caughtUp = [&] { return watcherDone; };
  auto mirror = make();
  mirror->RunDue();
  fs::rename(in / "d", in / "d2");
  mirror->Handle(EventFor(EventOp::Rename, P("d2"), P("d")));
  ASSERT_TRUE(fs::exists(M("d2/late")));
  watcherDone = true;
  EXPECT_TRUE(WaitFor([&] {
    mirror->RunDue();
    return !fs::exists(M("d2/late"));
  })) << "the check was lost with the folder's rename";
}

// A check still to come once the watcher has caught up (waiting for its retry) moves along with
// a folder renamed after that, and still comes: the rename must not take the entry for
// delivered, which is just what the check doubts.
TEST_F(LocalMirrorTest, AStartCheckStillToComeMovesAlongWithALaterFolderRename) {
  ASSERT_TRUE(leaveUncheckedCopy("d/late"));  // and the next start
  auto mirror = make(false, true, 1h);        // the retry waits: both renames come before the check
  fs::rename(in / "d", in / "d2");
  mirror->Handle(EventFor(EventOp::Rename, P("d2"), P("d")));
  mirror->RunDue();  // the watcher has caught up; the check waits for its retry
  fs::rename(in / "d2", in / "d3");
  mirror->Handle(EventFor(EventOp::Rename, P("d3"), P("d2")));
  ASSERT_TRUE(fs::exists(M("d3/late")));
  EXPECT_TRUE(journal->AwaitsCheck(P("d3/late"))) << "the check was lost with the second rename";
  EXPECT_TRUE(mirror->NextDue()) << "nothing will check the copy";
}

// A folder an earlier run made, not yet in its saved listing, whose source is renamed after the
// start's listing: the watcher lists the old name and reports the rename in a round to come. The
// start's check must wait for that report, not remove the mirror's folder with what lies in it
// (which the rename would then find gone, and nothing copies again).
TEST_F(LocalMirrorTest, AStartCheckWaitsForTheReportOfASourceGoneSinceTheStartsListing) {
  fs::create_directories(in / "d");
  WriteFile(P("d/f"), "kept");
  fs::create_directories(M("d"));
  WriteFile(M("d/f"), "kept");
  ASSERT_TRUE(journal->Settle(P("d"), true) && reopenJournal());  // and the next start
  std::set<std::string> listed = {P("d"), P("d/f")};
  lists = [&](const std::string& p) { return listed.contains(p); };
  auto mirror = make();
  fs::rename(in / "d", in / "d2");
  mirror->RunDue();  // the earlier run's entries are due at once
  ASSERT_TRUE(fs::exists(M("d/f"))) << "removed before the watcher reported the rename";
  EXPECT_TRUE(mirror->NextDue()) << "should no report come, nothing checks the folder again";
  listed = {P("d2"), P("d2/f")};
  mirror->Handle(EventFor(EventOp::Rename, P("d2"), P("d")));
  mirror->Handle(EventFor(EventOp::Move, P("d2/f"), P("d/f")));
  EXPECT_TRUE(settle(*mirror));
  EXPECT_EQ(ReadFile(M("d2/f")), "kept");
  expectEqualTrees();
}

// A file moved into a new folder is handed on before the folder's creation (which the per-round
// cap may carry to the next round); if the folder is renamed meanwhile, the watcher never reports
// it under its first name, only the file's move out of it and the new folder. The mirror's folder
// under the first name must go all the same.
TEST_F(LocalMirrorTest, AFolderMadeForAMoveAndRenamedBeforeItsReportGoes) {
  WriteFile(P("b"), "moved twice");
  WriteFile(M("b"), "moved twice");
  auto mirror = make();
  fs::create_directory(P("new"));
  fs::rename(P("b"), P("new/b"));
  mirror->Handle(EventFor(EventOp::Move, P("new/b"), P("b")));
  ASSERT_TRUE(fs::is_directory(M("new")));
  fs::rename(P("new"), P("renamed"));
  mirror->Handle(EventFor(EventOp::Rename, P("renamed/b"), P("new/b")));
  mirror->Handle(EventFor(EventOp::Create, P("renamed")));
  EXPECT_TRUE(settle(*mirror));
  expectEqualTrees();
}

// A rename writes the new place's entry before it clears the old one: at every record
// boundary of the journal, the content owed is owed at the old place or the new one.
TEST_F(LocalMirrorTest, ARenameRecordsTheNewEntryBeforeClearingTheOld) {
  WriteFile(P("a"), "content");
  auto mirror = make();
  {
    ScopedSync failing(failingSync);
    mirror->Handle(EventFor(EventOp::Create, P("a")));
    ASSERT_TRUE(owes(P("a")));
    fs::rename(P("a"), P("b"));
    mirror->Handle(EventFor(EventOp::Rename, P("b"), P("a")));
  }
  const std::string bytes = ReadFile(dir.path() / "pending");
  const std::string cut = (dir.path() / "cut").string();
  size_t at = 0, checked = 0;
  bool seenOwed = false;
  while (at + 4 <= bytes.size()) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i)
      len |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 8 + len;
    WriteFile(cut, bytes.substr(0, at));
    auto prefix = PendingJournal::ReadOnly(cut);
    ASSERT_TRUE(prefix);
    auto makes = [&](const std::string& p) {
      auto it = prefix->find(p);
      return it != prefix->end() && it->second.make != PendingEntry::Make::kNone;
    };
    if (makes(P("a"))) seenOwed = true;
    if (seenOwed) {
      EXPECT_TRUE(makes(P("a")) || makes(P("b"))) << "after " << at << " bytes";
    }
    ++checked;
  }
  EXPECT_GE(checked, 3u);
  EXPECT_TRUE(settle(*mirror));
  EXPECT_EQ(ReadFile(M("b")), "content");
}

// A first sync with the watched folder's own mirror folder missing (the working directory
// above it): it is made with the source's mode, and a mirror file with no source is kept.
TEST_F(LocalMirrorTest, AFirstSyncMakesTheMirrorFoldersAndDeletesNothing) {
  fs::remove_all(dst / "in");
  fs::create_directories(dst);
  WriteFile(dst / "only-in-mirror", "keep me");
  ::chmod(in.c_str(), 0750);
  fs::create_directories(P("d"));
  WriteFile(P("d/f"), "first");
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "without a journal");
    auto mirror = make(/*initialSync=*/true, durable);
    mirror->Handle(EventFor(EventOp::Create, P("d/f")));
    mirror->Handle(EventFor(EventOp::Create, P("d")));
    EXPECT_TRUE(settle(*mirror));
    EXPECT_EQ(ReadFile(M("d/f")), "first");
    struct stat st {};
    ASSERT_EQ(::stat((dst / "in").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // Files the mirror has and the source has not stay: a first sync only adds and updates.
    EXPECT_EQ(ReadFile(dst / "only-in-mirror"), "keep me");
    if (!durable) {
      EXPECT_EQ(ReadFile(M("d/stale")), "keep me too");
    }
    WriteFile(M("d/stale"), "keep me too");
  }
}

TEST(RetrySchedule, WaitsDoubleFromFourSecondsUpToAMinute) {
  RetrySchedule s;
  const auto t0 = RetrySchedule::Clock::now();
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(s.Failed("/p", t0)).count());
  EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 32, 60, 60, 60}));
  s.Failed("/q/a", t0);
  s.Failed("/q-x", t0);
  s.ForgetTree("/q");
  EXPECT_FALSE(s.Waiting("/q/a"));
  EXPECT_TRUE(s.Waiting("/q-x"));
  EXPECT_EQ(s.TakeDue(t0 + std::chrono::hours(1)), (std::vector<std::string>{"/p", "/q-x"}));
}

}  // namespace
}  // namespace vorn
