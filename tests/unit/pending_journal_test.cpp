#include "state/pending_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/checksum.h"
#include "base/flush.h"
#include "base/replacement_file.h"
#include "process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PendingJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<PendingJournal> open(std::string* damage = nullptr) {
    auto j = PendingJournal::Open(path, damage);
    EXPECT_TRUE(j) << j.error().text;
    return j ? std::move(*j) : nullptr;
  }
  TempDir dir;
  std::string path = (dir.path() / "pending").string();
};

TEST_F(PendingJournalTest, WhatWasNotDoneIsPendingAfterAReopen) {
  {
    auto j = open();
    ASSERT_TRUE(j->Add("/w/a"));
    ASSERT_TRUE(j->Add("/w/b"));
    ASSERT_TRUE(j->Add("/w/a"));  // already pending: one entry
    ASSERT_TRUE(j->Done("/w/b"));
    ASSERT_TRUE(j->Done("/w/never"));
    ASSERT_TRUE(j->Add("/w/c"));
    EXPECT_EQ(j->Count(), 2u);
    // Dropped without a Done for a or c: a crash between attempt and success.
  }
  auto j = open();
  EXPECT_EQ(j->Paths(), (std::vector<std::string>{"/w/a", "/w/c"}));
  EXPECT_TRUE(j->Contains("/w/c"));
  EXPECT_FALSE(j->Contains("/w/b"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PendingJournalTest, ATornTailIsDroppedAndTheRestKept) {
  {
    auto j = open();
    ASSERT_TRUE(j->Add("/w/first"));
    ASSERT_TRUE(j->Add("/w/second"));
  }
  const std::string whole = ReadFile(path);
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"cut inside the last record", whole.substr(0, whole.size() - 3), {"/w/first"}},
      {"cut inside the length", whole.substr(0, whole.size() - 17), {"/w/first"}},
      {"garbage appended",
       whole + std::string("\x05\x00\x00\x00Pxx", 7),
       {"/w/first", "/w/second"}},
      {"flipped byte in the last path",
       [&] {
         std::string b = whole;
         b[b.size() - 6] ^= 1;
         return b;
       }(),
       {"/w/first"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    std::string damage;
    auto j = open(&damage);
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(j->Paths(), c.want) << c.name;
    EXPECT_EQ(damage.empty(), c.bytes == whole || c.bytes.empty()) << c.name << ": " << damage;
    // The damage is repaired at open: a second open finds a whole file.
    j.reset();
    std::string again;
    auto k = open(&again);
    EXPECT_EQ(again, "") << c.name;
    EXPECT_EQ(k->Paths(), c.want) << c.name;
  }
}

// A record whose checksum holds but whose form the writer never writes (a path that is not
// absolute or holds a NUL byte, which a system call would read cut short there) is damage as
// well: reading stops at it, and the record after it is dropped too.
TEST_F(PendingJournalTest, ARecordOfNoKnownFormEndsTheRead) {
  auto frame = [](const std::string& payload) {
    std::string out;
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put32(static_cast<uint32_t>(payload.size()));
    out += payload;
    put32(static_cast<uint32_t>(Checksum64(payload)));
    return out;
  };
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"a pending path with a NUL byte", "P/w/a\0b"s},
      {"a pending path that is not absolute", "Pw/a"s},
      {"a done path with a NUL byte", "D/w/first\0b"s},
      {"an entry's path that is not absolute", "E\x01w/a"s},
      {"a moved entry's old path with a NUL byte", "E\x04/w/a\0/w/b\0c"s},
      {"a moved entry's old path that is not absolute", "E\x04/w/a\0w/b"s},
  };
  for (const auto& c : cases) {
    WriteFile(path, frame("P/w/first") + frame(c.payload) + frame("P/w/after"));
    std::string damage;
    auto read = PendingJournal::ReadOnly(path, &damage);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, (PendingEntries{{"/w/first", PendingEntry{}}})) << c.name;
    EXPECT_NE(damage, "") << c.name;
  }
}

TEST_F(PendingJournalTest, DoneRecordsAreCompactedAway) {
  auto j = open();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(j->Add("/w/file-" + std::to_string(i)));
    ASSERT_TRUE(j->Done("/w/file-" + std::to_string(i)));
  }
  ASSERT_TRUE(j->Add("/w/left"));
  ASSERT_TRUE(j->Sync());
  EXPECT_LT(fs::file_size(path), 200'000u) << "10,000 records of ~25 bytes were not compacted";
  j.reset();
  EXPECT_EQ(open()->Paths(), std::vector<std::string>{"/w/left"});
}

TEST_F(PendingJournalTest, AnUnreadableJournalIsAnError) {
  fs::create_directory(path);  // a folder where the file should be
  EXPECT_FALSE(PendingJournal::Open(path));
}

// Every kind of entry survives a reopen, and a read-only decode sees what the writer holds.
TEST_F(PendingJournalTest, EntriesOfEveryKindAreReadBackAndReadOnlyDecodesThem) {
  using Make = PendingEntry::Make;
  const PendingEntries want = {
      {"/w/copy", PendingEntry{}},
      {"/w/gone", PendingEntry{.remove = true, .make = Make::kNone, .from = {}}},
      {"/w/new", PendingEntry{.remove = false, .make = Make::kFrom, .from = "/w/old"}},
      {"/w/swapped", PendingEntry{.remove = true, .make = Make::kSource, .from = {}}},
  };
  {
    auto j = open();
    for (const auto& [p, e] : want) ASSERT_TRUE(j->Set(p, e));
    ASSERT_TRUE(j->Set("/w/dropped", PendingEntry{}));
    ASSERT_TRUE(j->Done("/w/dropped"));
    auto live = PendingJournal::ReadOnly(path);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, want);
  }
  auto j = open();
  for (const auto& [p, e] : want) EXPECT_EQ(j->Get(p), e) << p;
  EXPECT_EQ(j->Count(), want.size());
}

// The tree of a folder is the folder and what lies beneath it, not its neighbours "d-x" or "dx".
TEST_F(PendingJournalTest, TreeHoldsTheFolderAndWhatLiesBeneathOnly) {
  auto j = open();
  for (const char* p : {"/w/d", "/w/d-x", "/w/d/a", "/w/d/b/c", "/w/dx", "/w/d0", "/w/c"})
    ASSERT_TRUE(j->Add(p));
  std::vector<std::string> got;
  for (const auto& [p, e] : j->Tree("/w/d")) got.push_back(p);
  EXPECT_EQ(got, (std::vector<std::string>{"/w/d", "/w/d/a", "/w/d/b/c"}));
}

int syncCalls = 0;
int countingSync(int fd) {
  ++syncCalls;
  return ::fsync(fd);
}

TEST_F(PendingJournalTest, SyncFlushesTheFile) {
  auto j = open();
  ASSERT_TRUE(j->Add("/w/a"));
  syncCalls = 0;
  SetFileSyncForTesting(countingSync);
  Status st = j->Sync();
  SetFileSyncForTesting(nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(syncCalls, 1);
}

// A state disk that fills up mid-record: the fragment is cut off at once (a crash now leaves a
// whole journal), the change is held in memory, Sync refuses (so no listing is saved past it)
// and the next write that fits records everything.
TEST_F(PendingJournalTest, AFailedAppendIsCutBackAndRecordedLater) {
  auto j = open();
  ASSERT_TRUE(j->Add("/w/first"));
  const auto good = fs::file_size(path);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  small.rlim_cur = good + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status added = j->Add("/w/a-path-longer-than-the-room-left-in-the-file");
  Status synced = j->Sync();
  Status again = j->Add("/w/another-path-that-does-not-fit-either");
  std::string damage;
  auto onDisk = PendingJournal::ReadOnly(path, &damage);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(added);
  EXPECT_FALSE(synced);
  EXPECT_FALSE(again);
  EXPECT_FALSE(j->Recorded());
  EXPECT_TRUE(j->Contains("/w/a-path-longer-than-the-room-left-in-the-file"));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(damage, "") << "a partly written record was left in the file";
  EXPECT_EQ(onDisk->size(), 1u);

  ASSERT_TRUE(j->Sync());
  EXPECT_TRUE(j->Recorded());
  j.reset();
  EXPECT_EQ(open()->Paths(),
            (std::vector<std::string>{"/w/a-path-longer-than-the-room-left-in-the-file",
                                      "/w/another-path-that-does-not-fit-either", "/w/first"}));
}

// Settled entries (delivered, not yet in a saved listing) are dropped by a save in the run that
// settled them; those read back after a crash stay until their check touches them.
TEST_F(PendingJournalTest, SettledEntriesOfAnEarlierRunWaitForTheirCheck) {
  const PendingEntry settled{.remove = false, .make = PendingEntry::Make::kNone, .from = {}};
  {
    auto j = open();
    ASSERT_TRUE(j->Set("/w/earlier", settled));
    ASSERT_TRUE(j->Add("/w/owed"));
  }
  auto j = open();
  EXPECT_EQ(j->Count(), 1u);
  EXPECT_EQ(j->Paths(), std::vector<std::string>{"/w/owed"});
  ASSERT_TRUE(j->Set("/w/now", settled));
  ASSERT_TRUE(j->ClearSettled(nullptr));
  EXPECT_TRUE(j->Contains("/w/earlier")) << "a save at start dropped a check still to come";
  EXPECT_FALSE(j->Contains("/w/now"));
  ASSERT_TRUE(j->Set("/w/earlier", PendingEntry{}));  // the check begins
  ASSERT_TRUE(j->Set("/w/earlier", settled));         // and is done
  ASSERT_TRUE(j->ClearSettled(nullptr));
  EXPECT_FALSE(j->Contains("/w/earlier"));
  j.reset();
  EXPECT_EQ(open()->Entries().size(), 1u);
}

// A folder's rename carries its settled entries with what they wait for: a check still to come
// from an earlier run, or a listing that holds a made delivery.
TEST_F(PendingJournalTest, SettledEntriesMovedByARenameKeepWaiting) {
  const PendingEntry settled{.remove = false, .make = PendingEntry::Make::kNone, .from = {}};
  {
    auto j = open();
    ASSERT_TRUE(j->Set("/w/d/earlier", settled));
  }
  auto j = open();
  ASSERT_TRUE(j->Settle("/w/d/made", true));
  ASSERT_TRUE(j->Move("/w/d/earlier", "/w/e/earlier"));
  ASSERT_TRUE(j->Move("/w/d/made", "/w/e/made"));
  EXPECT_FALSE(j->Contains("/w/d/earlier"));
  ASSERT_TRUE(j->ClearSettled([](std::string_view) { return false; }));
  EXPECT_TRUE(j->Contains("/w/e/earlier")) << "a moved check of an earlier run was dropped";
  EXPECT_TRUE(j->Contains("/w/e/made")) << "a moved copy the listing lacks was dropped";
  ASSERT_TRUE(j->ClearSettled([](std::string_view p) { return p == "/w/e/made"; }));
  EXPECT_FALSE(j->Contains("/w/e/made"));
}

// A delivery that made something (a copy, a folder) stays settled until a saved listing holds its
// path: the start's retries can deliver ahead of the watcher, and should the path then go before
// the watcher reports it, no listing ever would; only the entry tells a later start to check it.
// A delivered removal goes with any saved listing.
TEST_F(PendingJournalTest, MadeDeliveriesStayUntilASavedListingHoldsThem) {
  auto j = open();
  ASSERT_TRUE(j->Settle("/w/copied", true));
  ASSERT_TRUE(j->Settle("/w/ahead", true));
  ASSERT_TRUE(j->Settle("/w/removed", false));
  EXPECT_EQ(j->MadeSettled(), (std::vector<std::string>{"/w/ahead", "/w/copied"}));
  ASSERT_TRUE(j->ClearSettled([](std::string_view p) { return p == "/w/copied"; }));
  EXPECT_FALSE(j->Contains("/w/copied"));
  EXPECT_FALSE(j->Contains("/w/removed"));
  EXPECT_TRUE(j->Contains("/w/ahead")) << "a copy the saved listing lacks was forgotten";
  j.reset();
  auto again = open();
  auto e = again->Get("/w/ahead");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Settled());
  // Read back, it waits for the start's check, whatever a save holds.
  ASSERT_TRUE(again->ClearSettled(nullptr));
  EXPECT_TRUE(again->Contains("/w/ahead"));
}

}  // namespace
}  // namespace vorn
