// The change log beside the saved listing: records replayed onto the listing they belong to, a
// torn or damaged tail cut back to the last whole record, an append that cannot be written or
// flushed cut back off the file; and through durable mode, the saved listing with its log is the
// watcher's reference after every round, a grown log is folded into a new listing, and a disk
// that fills leaves the saved state where it was.
#include "state/listing_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/flush.h"
#include "durable/durable_state.h"
#include "entries.h"
#include "fault_env.h"
#include "log_capture.h"
#include "process.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

using Fields = std::tuple<int64_t, uint32_t, int64_t, uint64_t, uint64_t, uint16_t>;
using Listed = std::map<std::string, Fields>;

Listed byPath(const std::vector<SavedEntry>& entries) {
  Listed out;
  for (const auto& e : entries)
    out[e.path] = Fields{e.size, e.mode, e.mtimeNs, e.dev, e.ino, e.birth};
  return out;
}

SavedEntry entry(const std::string& path, int64_t size, uint32_t mode = S_IFREG | 0644) {
  return SavedEntry{testing::Meta(size, mode, 1000 + size, 7, 100 + static_cast<uint64_t>(size), 3),
                    path};
}
ListingChange set(const std::string& path, int64_t size, uint32_t mode = S_IFREG | 0644) {
  return ListingChange{false, entry(path, size, mode)};
}
ListingChange removed(const std::string& path) { return ListingChange{true, SavedEntry{{}, path}}; }

class ListingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listingPath = (dir.path() / "listing").string();
    logPath = (dir.path() / "listing-log").string();
    ListingEncoder enc({SavedRoot{"/w", 7}});
    for (const auto& e : base) enc.Add(e.path, e);
    listingBytes = enc.Finish();
    WriteFile(listingPath, listingBytes);
  }
  std::unique_ptr<ListingLog> create() {
    auto log = ListingLog::Create(logPath, ListingId(listingBytes));
    EXPECT_TRUE(log) << log.error().text;
    return log ? std::move(*log) : nullptr;
  }
  Listed replayed(std::string* note = nullptr) {
    std::string ignored;
    auto l = ReadListingWithLog(listingPath, logPath, note ? note : &ignored);
    EXPECT_TRUE(l) << l.error().text;
    return l ? byPath(l->entries) : Listed{};
  }
  // The listing as base, with these changes applied by hand.
  Listed expect(const std::vector<std::vector<ListingChange>>& records) {
    Listed out = byPath(base);
    for (const auto& r : records)
      for (const auto& c : r) {
        if (c.removed) {
          out.erase(c.entry.path);
        } else {
          out[c.entry.path] = byPath({c.entry}).begin()->second;
        }
      }
    return out;
  }

  TempDir dir;
  std::string listingPath, logPath, listingBytes;
  const std::vector<SavedEntry> base{entry("/w", 0, S_IFDIR | 0755), entry("/w/a", 1),
                                     entry("/w/b", 2), entry("/w/sub", 0, S_IFDIR | 0755),
                                     entry("/w/sub/c", 3)};
  // A new file, a changed one, a removal, a rename (removal and creation), a path set and removed
  // in one record, and one removed and made again in a later one.
  const std::vector<std::vector<ListingChange>> records{
      {set("/w/new", 10), set("/w/a", 11), removed("/w/b")},
      {removed("/w/sub/c"), set("/w/sub/c2", 3), set("/w/gone", 4), removed("/w/gone")},
      {set("/w/b", 12, S_IFDIR | 0700), set("/w/sub", 5, S_IFDIR | 0700)},
  };
};

TEST_F(ListingLogTest, ReplayGivesTheListingOfTheLastRecord) {
  auto log = create();
  EXPECT_EQ(replayed(), byPath(base)) << "an empty log changes nothing";
  uint64_t bytes = log->Bytes();
  for (const auto& r : records) {
    ASSERT_TRUE(log->Append(r));
    EXPECT_GT(log->Bytes(), bytes);
    bytes = log->Bytes();
  }
  EXPECT_EQ(fs::file_size(logPath), log->Bytes());
  std::string note = "x";
  EXPECT_EQ(replayed(&note), expect(records));
  EXPECT_EQ(note, "");
  auto decoded = DecodeListingLog(testing::ReadFile(logPath));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->records, records.size());
  EXPECT_EQ(decoded->base, ListingId(listingBytes));
}

// A fold that put its new listing in place and stopped before resetting the log leaves a log of
// the listing before: its changes are in the new one already, and replaying them again could
// undo what came after.
TEST_F(ListingLogTest, ALogOfAnotherListingIsNotReplayed) {
  auto log = ListingLog::Create(logPath, ListingId(listingBytes) ^ 1);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Append(records[0]));
  std::string note = "x";
  EXPECT_EQ(replayed(&note), byPath(base));
  EXPECT_EQ(note, "");
}

// Whatever a crash or a damaged disk leaves after the last whole record is dropped, and the
// records before it hold; never an error, never a change of the listing itself.
TEST_F(ListingLogTest, ATornOrDamagedTailIsCutBackToTheLastWholeRecord) {
  auto log = create();
  ASSERT_TRUE(log->Append(records[0]));
  ASSERT_TRUE(log->Append(records[1]));
  const size_t whole = log->Bytes();
  ASSERT_TRUE(log->Append(records[2]));
  log.reset();
  const std::string full = testing::ReadFile(logPath);
  const size_t last = full.size() - whole;  // the third record, framed
  // The last entry's birth tag flipped: the record is still of a known form, only its checksum
  // tells (sealed again with a matching one, it reads).
  std::string flipped = full;
  flipped[full.size() - 5] = static_cast<char>(flipped[full.size() - 5] ^ 0x01);
  {
    std::string resealed = flipped;
    const auto sum =
        static_cast<uint32_t>(Checksum64(std::string_view(flipped).substr(whole + 4, last - 8)));
    for (int i = 0; i < 4; ++i)
      resealed[full.size() - 4 + i] = static_cast<char>((sum >> (8 * i)) & 0xff);
    auto decoded = DecodeListingLog(resealed);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->records, 3u) << "the flip left no record of a known form";
  }
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    size_t recordsKept;
  };
  const std::vector<Case> cases{
      {"whole", [&] { return full; }, 3},
      {"cut at a record's end", [&] { return full.substr(0, whole); }, 2},
      {"cut in the length", [&] { return full.substr(0, whole + 2); }, 2},
      {"cut after the length", [&] { return full.substr(0, whole + 4); }, 2},
      {"cut in the payload", [&] { return full.substr(0, whole + last / 2); }, 2},
      {"cut in the checksum", [&] { return full.substr(0, full.size() - 1); }, 2},
      {"a payload byte flipped",
       [&] {
         std::string b = full;
         b[whole + 6] = static_cast<char>(b[whole + 6] ^ 0x40);
         return b;
       },
       2},
      {"a byte flipped in a record of known form", [&] { return flipped; }, 2},
      {"zeros where the record was",
       [&] { return full.substr(0, whole) + std::string(last, '\0'); }, 2},
      {"zeros after a whole record", [&] { return full + std::string(64, '\0'); }, 3},
      {"a length past the end",
       [&] { return full.substr(0, whole) + std::string("\xff\xff\xff\x0f", 4) + "abcd"; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(logPath, c.bytes());
    std::string note;
    EXPECT_EQ(replayed(&note), expect({records.begin(), records.begin() + c.recordsKept}));
    const bool dropped = c.bytes().size() > (c.recordsKept == 3 ? full.size() : whole);
    EXPECT_EQ(note.empty(), !dropped) << note;
    if (dropped) {
      EXPECT_TRUE(note.starts_with("dropped a torn or damaged record")) << note;
    }
  }
  // A header cut short or of another format: the log is unreadable, the listing stands alone.
  for (const std::string& bad : {full.substr(0, 10), "VORNLOGX" + full.substr(8)}) {
    WriteFile(logPath, bad);
    std::string note;
    EXPECT_EQ(replayed(&note), byPath(base));
    EXPECT_EQ(note, "not a listing log of this format");
  }
}

int syncCalls = 0;
int countingSync(int fd) {
  ++syncCalls;
  return ::fsync(fd);
}
int failingSync(int) {
  errno = EIO;
  return -1;
}

// Every record is flushed before Append returns; one whose flush fails is cut back off the file
// (its bytes may never reach the disk) and the log takes no more records.
TEST_F(ListingLogTest, EachAppendIsFlushedAndOneThatCannotBeIsCutBack) {
  auto log = create();
  syncCalls = 0;
  SetFileSyncForTesting(countingSync);
  Status first = log->Append(records[0]);
  SetFileSyncForTesting(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(syncCalls, 1);

  const uint64_t good = log->Bytes();
  SetFileSyncForTesting(failingSync);
  Status failed = log->Append(records[1]);
  SetFileSyncForTesting(nullptr);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(log->Broken());
  EXPECT_EQ(fs::file_size(logPath), good) << "the unflushed record is still in the file";
  EXPECT_FALSE(log->Append(records[2])) << "a record after a lost one would skip its changes";
  EXPECT_EQ(fs::file_size(logPath), good);
  std::string note;
  EXPECT_EQ(replayed(&note), expect({records[0]}));
  EXPECT_EQ(note, "");
}

// A state disk that fills up in the middle of a record: the fragment is cut back off at once, so
// a crash now leaves a log that replays whole, and nothing is appended after it.
TEST_F(ListingLogTest, AFullDiskCutsTheRecordBack) {
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  testing::TmpfsMount mount(small.string(), "256k");
  if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
  WriteFile(small / "listing", listingBytes);
  listingPath = (small / "listing").string();
  logPath = (small / "listing-log").string();
  auto log = create();
  ASSERT_TRUE(log->Append(records[0]));
  const uint64_t good = log->Bytes();
  // Fill every whole page; the log's last page keeps the few bytes it has left.
  {
    int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  std::vector<ListingChange> big;
  for (int i = 0; i < 400; ++i) big.push_back(set("/w/many/file-" + std::to_string(i), i));
  Status st = log->Append(big);
  EXPECT_FALSE(st);
  EXPECT_TRUE(log->Broken());
  EXPECT_EQ(fs::file_size(logPath), good);
  std::string note;
  EXPECT_EQ(replayed(&note), expect({records[0]}));
  EXPECT_EQ(note, "") << "a partly written record was left in the file";
}

// Durable mode on a real tree: the saved listing with its log replayed is the watcher's
// reference after every round.
class DurableLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (dir.path() / "in").string();
    stateDir = (dir.path() / "state").string();
    makeTree();
  }
  void makeTree() {
    fs::remove_all(root);
    fs::create_directories(root + "/sub/deep");
    for (const char* f : {"a", "b", "c", "sub/d", "sub/deep/e"}) WriteFile(root + "/" + f, f);
  }
  void open(size_t maxEvents = 0) {
    watcher = std::make_unique<TreeWatcher>(1);
    watcher->AddNameFilter(WatchedName);
    if (maxEvents) watcher->SetMaxEvents(static_cast<int>(maxEvents));
    ASSERT_TRUE(watcher->AddRecursive(root));
    auto s = DurableState::Open(stateDir);
    ASSERT_TRUE(s) << s.error().text;
    state = std::move(*s);
    state->interval = std::chrono::milliseconds(0);
    state->logInterval = std::chrono::milliseconds(0);
    watcher->SetListener(state.get());
    ASSERT_TRUE(state->Resume(*watcher));
  }
  size_t round() {
    size_t events = 0;
    EXPECT_TRUE(watcher->Round([&](const FileEvent&) {
      ++events;
      return true;
    }));
    state->AfterRound(*watcher);
    return events;
  }
  Listed reference() {
    std::vector<SavedEntry> out;
    watcher->VisitReference([&](const TreeWatcher::ListedEntry& e) {
      out.push_back({e, std::string(e.path)});
    });
    return byPath(out);
  }
  Listed saved(std::string* note = nullptr) {
    std::string ignored;
    auto l = ReadListingWithLog(stateDir + "/listing", stateDir + "/listing-log",
                                note ? note : &ignored);
    EXPECT_TRUE(l) << l.error().text;
    return l ? byPath(l->entries) : Listed{};
  }
  std::string rel(const std::string& p) const { return root + "/" + p; }

  TempDir dir;
  std::string root, stateDir;
  std::unique_ptr<TreeWatcher> watcher;
  std::unique_ptr<DurableState> state;
  testing::LogCapture logs;
};

TEST_F(DurableLogTest, TheSavedStateFollowsTheReferenceRoundByRound) {
  for (size_t cap : {0, 2}) {
    SCOPED_TRACE(cap ? "two events per round" : "no cap");
    state.reset();
    fs::remove_all(stateDir);
    makeTree();
    open(cap);
    const std::string listing = testing::ReadFile(state->ListingPath());
    struct Step {
      const char* name;
      std::function<void()> change;
    };
    const std::vector<Step> steps{
        {"files made",
         [&] {
           for (const char* f : {"n1", "n2", "sub/n3"}) WriteFile(rel(f), f);
         }},
        {"written and chmod",
         [&] {
           WriteFile(rel("a"), "longer content");
           fs::permissions(rel("b"), fs::perms::owner_read);
         }},
        {"renamed and moved",
         [&] {
           fs::rename(rel("c"), rel("c2"));
           fs::rename(rel("sub/d"), rel("d"));
         }},
        {"folder renamed with what it holds", [&] { fs::rename(rel("sub"), rel("sub2")); }},
        {"file turned folder",
         [&] {
           fs::remove(rel("n1"));
           fs::create_directories(rel("n1/inner"));
         }},
        {"folder removed with what it holds", [&] { fs::remove_all(rel("sub2")); }},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      // With the cap, a step's changes take several rounds; the state follows each one.
      for (int r = 0; r < 10; ++r) {
        const size_t events = round();
        ASSERT_EQ(saved(), reference()) << "after round " << r;
        if (events == 0) break;
      }
    }
    EXPECT_EQ(testing::ReadFile(state->ListingPath()), listing)
        << "the changes went to the log, not into a new listing";
    EXPECT_GT(fs::file_size(state->LogPath()), 16u);
    // The next start reads the same state back.
    state.reset();
    auto again = DurableState::Open(stateDir);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->CatchesUp());
    EXPECT_EQ(saved(), reference());
  }
}

TEST_F(DurableLogTest, AGrownLogIsFoldedIntoANewListingAndReset) {
  open();
  const std::string listing = testing::ReadFile(state->ListingPath());
  const std::string emptyLog = testing::ReadFile(state->LogPath());
  WriteFile(rel("one"), "1");
  round();
  ASSERT_EQ(testing::ReadFile(state->ListingPath()), listing);
  ASSERT_GT(fs::file_size(state->LogPath()), emptyLog.size());
  const std::string logBefore = testing::ReadFile(state->LogPath());
  state->foldMinimum = 0;  // a quarter of the listing
  // More than a quarter of the listing's size in one round.
  for (int i = 0; i < 20; ++i) WriteFile(rel("more-" + std::to_string(i)), "m");
  round();
  EXPECT_NE(testing::ReadFile(state->ListingPath()), listing);
  EXPECT_EQ(fs::file_size(state->LogPath()), emptyLog.size()) << "the log was not reset";
  EXPECT_EQ(saved(), reference());
  // Appends go on after the fold, onto the new listing.
  WriteFile(rel("after"), "a");
  round();
  EXPECT_GT(fs::file_size(state->LogPath()), emptyLog.size());
  EXPECT_EQ(saved(), reference());

  // A fold stopped after its listing was in place, before the log was reset: the old log names
  // the old listing and is not replayed onto the new one.
  const std::string newListing = testing::ReadFile(state->ListingPath());
  WriteFile(state->LogPath(), logBefore);
  std::string note;
  auto l = ReadListingWithLog(state->ListingPath(), state->LogPath(), &note);
  ASSERT_TRUE(l);
  EXPECT_EQ(note, "");
  Listed fromListing = byPath(l->entries);
  auto alone = DecodeListing(newListing);
  ASSERT_TRUE(alone);
  EXPECT_EQ(fromListing, byPath(alone->entries));
}

// The state disk fills: the append fails, the log keeps its last whole record, the saved state
// stays what it was (the journal has what came since), and once there is room the whole listing
// is written again.
TEST_F(DurableLogTest, AFailedAppendLeavesTheSavedStateWhereItWas) {
  fs::create_directories(stateDir);
  testing::TmpfsMount mount(stateDir, "256k");
  if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
  open();
  WriteFile(rel("first"), "1");
  round();
  const Listed before = saved();
  ASSERT_EQ(before, reference());
  const auto logSize = fs::file_size(state->LogPath());
  const std::string filler = stateDir + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  fs::create_directories(rel("many"));
  for (int i = 0; i < 200; ++i)
    WriteFile(rel("many/a-file-with-a-long-name-" + std::to_string(i)), "x");
  round();
  EXPECT_EQ(fs::file_size(state->LogPath()), logSize) << "a partly written record was left";
  std::string note;
  EXPECT_EQ(saved(&note), before) << "the saved state moved past what failed";
  EXPECT_EQ(note, "");
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Warning: could not save the listing's changes: ");
  }));

  fs::remove(filler);
  round();
  EXPECT_EQ(saved(), reference());
  EXPECT_EQ(fs::file_size(state->LogPath()), 16u) << "no new listing and log were written";
}

}  // namespace
}  // namespace vorn
