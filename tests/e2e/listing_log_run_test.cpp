// Durable mode's change log through the built binary: a service killed while its changes are in
// the log and not yet in a new listing resumes from the log, and a fold cut short between
// putting its listing in place and resetting the log replays nothing twice. Either way the
// mirror ends up as the source is, with nothing lost and nothing removed that is still there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "notify_socket.h"
#include "process.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ListingLogRunTest : public WatchRunFixture {
 protected:
  void SetUp() override {
    WatchRunFixture::SetUp();
    state = dir.path() / "state";
    for (int i = 0; i < 5; ++i) {
      WriteFile(in / ("old" + std::to_string(i)), "before");
      WriteFile(mirror / "in" / ("old" + std::to_string(i)), "before");
    }
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }
  void start() {
    writeConfig(R"(, "stateDir": ")" + state.string() + "\"");
    launchReady(notify);
  }

  // The mirror holds exactly the watched tree's files with their content.
  bool mirrorEqualsSource() const {
    std::map<std::string, std::string> a, b;
    for (const auto& e : fs::recursive_directory_iterator(in))
      if (e.is_regular_file()) a[fs::relative(e.path(), in)] = ReadFile(e.path());
    for (const auto& e : fs::recursive_directory_iterator(mirror / "in"))
      if (e.is_regular_file()) b[fs::relative(e.path(), mirror / "in")] = ReadFile(e.path());
    return a == b;
  }
  // Paths of the saved state (listing with its log replayed, or the listing alone), relative
  // to the watched folder.
  std::vector<std::string> savedPaths(bool withLog) const {
    std::vector<std::string> out;
    std::string note;
    auto l = withLog ? ReadListingWithLog((state / "listing").string(),
                                          (state / "listing-log").string(), &note)
                     : DecodeListing(ReadFile(state / "listing"));
    if (!l) return out;
    for (const auto& e : l->entries)
      if (e.path.starts_with(in.string() + "/"))
        out.push_back(e.path.substr(in.string().size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Changes made while the service runs: made, rewritten, removed, renamed, a new folder.
  void changeWhileRunning() {
    for (int i = 0; i < 5; ++i) drop(in / ("new" + std::to_string(i)), "n" + std::to_string(i));
    drop(in / "old0", "rewritten");
    fs::remove(in / "old1");
    fs::rename(in / "old2", in / "renamed2");
    fs::create_directories(in / "sub");
    drop(in / "sub" / "deep", "d");
  }
  // Whether the journal still owes or keeps anything for path. A delivered removal is kept until
  // the saved state holds it; a start would deliver it once more and count it removed again.
  bool journalKeeps(const std::string& path) const {
    auto entries = PendingJournal::ReadOnly((state / "pending").string());
    return !entries || entries->contains((in / path).string());
  }
  // Waits until the mirror has them, the saved state has them in its log only, and the journal
  // has let go of the removals the log holds.
  void waitLogged() {
    const std::vector<std::string> want{"new0", "new1", "new2",     "new3", "new4",    "old0",
                                        "old3", "old4", "renamed2", "sub",  "sub/deep"};
    ASSERT_TRUE(WaitFor(
        [&] {
          return mirrorEqualsSource() && savedPaths(true) == want && !journalKeeps("old1") &&
                 !journalKeeps("old2");
        },
        30s))
        << proc->Err();
    const auto listed = savedPaths(false);
    ASSERT_EQ(std::count(listed.begin(), listed.end(), "new0"), 0)
        << "a new listing was written: nothing is left for the log to carry";
  }
  // Changes made while the service is stopped, among them the removal of a file made (and
  // mirrored) in the run before: only the log knows that its copy is there.
  void changeWhileStopped() {
    fs::remove(in / "new0");
    drop(in / "new1", "rewritten while stopped");
    drop(in / "later", "l");
  }
  void expectResumedFromTheLog() {
    ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 30s)) << proc->Err();
    const auto log = lines();
    const auto resume = std::find_if(
        log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Resume: "); });
    ASSERT_NE(resume, log.end()) << proc->Err();
    // Only "later" is new to the saved state; new0 is a removal it knows of.
    EXPECT_TRUE(resume->starts_with("Resume: 1 created, ")) << *resume;
    EXPECT_TRUE(resume->find(", 1 removed since") != std::string::npos) << *resume;
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("Warning: listing log") || l.starts_with("Warning: saved listing");
    })) << proc->Err();
  }

  fs::path state;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
};

TEST_F(ListingLogRunTest, AKillWithChangesInTheLogResumesFromTheLog) {
  start();
  changeWhileRunning();
  waitLogged();
  proc->Kill();
  proc.reset();
  changeWhileStopped();
  start();
  expectResumedFromTheLog();
}

// A fold writes the new listing, then resets the log. Killed between the two, the folder holds
// the new listing and the old log, which names the listing before and must not be replayed.
TEST_F(ListingLogRunTest, AFoldCutShortBeforeTheLogIsResetReplaysNothingTwice) {
  start();
  changeWhileRunning();
  waitLogged();
  const std::string oldLog = ReadFile(state / "listing-log");
  // A change the old log does not have and the fold's listing does: replayed onto that listing,
  // the old log would bring new2 back, and the start would count it removed once more.
  fs::remove(in / "new2");
  ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 30s)) << proc->Err();
  // A clean stop folds; putting the old log back leaves what a kill after the rename leaves.
  ::kill(proc->Pid(), SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();
  proc.reset();
  ASSERT_NE(ReadFile(state / "listing-log"), oldLog);
  WriteFile(state / "listing-log", oldLog);
  changeWhileStopped();
  start();
  expectResumedFromTheLog();
}

}  // namespace
}  // namespace vorn::testing
