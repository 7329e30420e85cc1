#include "cloud/upload_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "delivery/delivery_board.h"
#include "log_capture.h"
#include "process.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Outcome = UploadQueue::Outcome;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitFor;

// An attempt function whose answers a test scripts per path, that can hold attempts until
// released, and that counts attempts and how many ran at once, in all and per path.
class Script {
 public:
  UploadQueue::Attempt attempt() {
    return [this](const std::string& path, const std::string& workDir) {
      std::unique_lock lock(mu);
      ++attempts[path];
      contexts[path] = workDir;
      maxAtOnce = std::max(maxAtOnce, ++atOnce);
      maxAtOnceFor[path] = std::max(maxAtOnceFor[path], ++atOnceFor[path]);
      cv.wait(lock, [&] { return !hold; });
      --atOnce;
      --atOnceFor[path];
      UploadQueue::Done done(Outcome::kDelivered);
      if (auto& left = changedLeft[path]; left > 0) {
        --left;
        done.changedMeanwhile = true;
      }
      auto& fails = failuresLeft[path];
      if (fails > 0) {
        --fails;
        done.outcome = Outcome::kFailed;
        done.notBefore = notBefore[path];
      }
      return done;
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int count(const std::string& path) {
    std::lock_guard lock(mu);
    return attempts[path];
  }
  int running() {
    std::lock_guard lock(mu);
    return atOnce;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::map<std::string, int> attempts, failuresLeft, changedLeft, atOnceFor, maxAtOnceFor;
  std::map<std::string, std::chrono::milliseconds> notBefore;
  std::map<std::string, std::string> contexts;
  int atOnce = 0, maxAtOnce = 0;
};

// Lets held attempts go when a test leaves early, so that the owner's destructor, which waits
// for its workers, does not wait for ever. Declare it after the owner.
struct ReleaseOnExit {
  Script& s;
  ~ReleaseOnExit() { s.release(); }
};

RetrySchedule fast() { return RetrySchedule(20ms, 80ms); }

// Runs body once without a pending journal and once with one (durable mode).
void inBothModes(const std::function<void(PendingJournal* journal)>& body) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    TempDir dir;
    std::unique_ptr<PendingJournal> journal;
    if (durable) {
      auto opened = PendingJournal::Open((dir.path() / "pending").string());
      ASSERT_TRUE(opened);
      journal = std::move(*opened);
    }
    body(journal.get());
  }
}

TEST(UploadQueue, AtMostTheBoundRunAtOnceAndEveryFileRuns) {
  Script s;
  s.hold = true;
  UploadQueue tasks(3, s.attempt(), nullptr);
  ReleaseOnExit releaser{s};
  for (int i = 0; i < 20; ++i) tasks.Submit("/w/f" + std::to_string(i), "/w");
  ASSERT_TRUE(WaitFor([&] { return s.running() == 3; }));
  EXPECT_EQ(tasks.Busy(), 20u);
  s.release();
  ASSERT_TRUE(WaitFor([&] { return tasks.Busy() == 0; }));
  EXPECT_EQ(s.maxAtOnce, 3);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.count("/w/f" + std::to_string(i)), 1) << i;
  EXPECT_EQ(s.contexts["/w/f0"], "/w");
}

// Two uploads of one file at once can finish in either order, and the older content may then
// be what the service keeps: a file is sent by one task at a time, in either mode.
TEST(UploadQueue, OneFileIsSentByOneTaskAtATimeAndItsChangesFollowOnce) {
  inBothModes([](PendingJournal* journal) {
    LogCapture log;
    Script s;
    s.hold = true;
    UploadQueue tasks(4, s.attempt(), journal, fast());
    ReleaseOnExit releaser{s};
    tasks.Submit("/w/a", "/w");
    ASSERT_TRUE(WaitFor([&] { return s.running() == 1; }));
    for (int i = 0; i < 5; ++i) tasks.Submit("/w/a", "/w");
    tasks.Submit("/w/b", "/w");  // another file still goes at once
    ASSERT_TRUE(WaitFor([&] { return s.running() == 2; }));
    s.release();
    ASSERT_TRUE(WaitFor([&] { return tasks.Busy() == 0 && tasks.Pending() == 0; }));
    EXPECT_EQ(s.count("/w/a"), 2);
    EXPECT_EQ(s.maxAtOnceFor["/w/a"], 1);
    EXPECT_EQ(s.count("/w/b"), 1);
    const auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Upload of /w/a is under way: the file goes up once more after it"),
              1);
  });
}

// The watcher may have reported a change before the upload began to read the file, folded into
// that upload, and nothing after: what the attempt read may still be torn. It says so, and the
// file goes up once more.
TEST(UploadQueue, AFileThatChangedWhileItWasSentGoesUpOnceMore) {
  inBothModes([](PendingJournal* journal) {
    LogCapture log;
    Script s;
    s.changedLeft["/w/a"] = 1;
    UploadQueue tasks(2, s.attempt(), journal, fast());
    tasks.Submit("/w/a", "/w");
    ASSERT_TRUE(WaitFor([&] { return s.count("/w/a") == 2 && tasks.Busy() == 0; }));
    EXPECT_EQ(tasks.Pending(), 0u);
    EXPECT_TRUE(log.Has("/w/a changed while it was sent: it goes up once more"));
  });
}

class DurableUploadQueue : public ::testing::Test {
 protected:
  std::unique_ptr<PendingJournal> openJournal() {
    auto j = PendingJournal::Open((dir.path() / "pending").string());
    EXPECT_TRUE(j);
    return std::move(*j);
  }
  TempDir dir;
  std::unique_ptr<PendingJournal> journal = openJournal();
  Script s;
  LogCapture log;
};

TEST_F(DurableUploadQueue, AFailedFileIsTriedAgainWithGrowingWaitsUntilDelivered) {
  s.failuresLeft["/w/a"] = 3;
  UploadQueue tasks(2, s.attempt(), journal.get(), fast());
  tasks.Submit("/w/a", "/w");
  EXPECT_TRUE(journal->Contains("/w/a"));
  ASSERT_TRUE(WaitFor([&] { return tasks.Pending() == 0; }));
  EXPECT_EQ(s.count("/w/a"), 4);
  EXPECT_FALSE(journal->Contains("/w/a"));
  for (const char* wait : {"20ms", "40ms", "80ms"})
    EXPECT_TRUE(log.Has(std::string("Upload of /w/a kept pending: next try in ") + wait)) << wait;
  EXPECT_TRUE(log.Has("Pending upload done: /w/a"));
}

TEST_F(DurableUploadQueue, RemovedAndMovedFilesTakeTheirPendingEntryAlong) {
  s.failuresLeft["/w/sub/a"] = 1000;
  s.failuresLeft["/w/b"] = 1000;
  UploadQueue tasks(2, s.attempt(), journal.get(), RetrySchedule(1h, 1h));
  tasks.Submit("/w/sub/a", "/w");
  tasks.Submit("/w/b", "/w");
  ASSERT_TRUE(WaitFor([&] { return s.count("/w/sub/a") == 1 && s.count("/w/b") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return tasks.Busy() == 0; }));

  tasks.Removed("/w/b");
  EXPECT_FALSE(journal->Contains("/w/b"));
  s.failuresLeft["/w/sub2/a"] = 0;
  tasks.Moved("/w/sub", "/w/sub2", "/w");
  ASSERT_TRUE(WaitFor([&] { return s.count("/w/sub2/a") == 1 && tasks.Busy() == 0; }));
  EXPECT_EQ(journal->Paths(), std::vector<std::string>{});
  EXPECT_EQ(tasks.Pending(), 0u);
}

// The watcher's report comes once: one taken while the file's (failing) upload ran was lost,
// and the entry stayed pending for ever, across restarts too.
TEST_F(DurableUploadQueue, ARemovalOrRenameReportedWhileAFailingUploadRunsTakesEffectAfterIt) {
  struct Case {
    const char* name;
    std::function<void(UploadQueue&)> report;
    std::string carriedTo;  // "" when nothing is carried
  } cases[] = {
      {"file removed", [](UploadQueue& q) { q.Removed("/w/sub/a"); }, ""},
      {"folder removed", [](UploadQueue& q) { q.Removed("/w/sub"); }, ""},
      {"file renamed", [](UploadQueue& q) { q.Moved("/w/sub/a", "/w/sub/b", "/w"); }, "/w/sub/b"},
      {"folder renamed", [](UploadQueue& q) { q.Moved("/w/sub", "/w/sub2", "/w"); }, "/w/sub2/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.hold = true;
    script.failuresLeft["/w/sub/a"] = 1000;
    UploadQueue tasks(2, script.attempt(), journal.get(), fast());
    ReleaseOnExit releaser{script};
    tasks.Submit("/w/sub/a", "/w");
    ASSERT_TRUE(WaitFor([&] { return script.running() == 1; }));
    c.report(tasks);
    script.release();
    EXPECT_TRUE(WaitFor([&] { return tasks.Pending() == 0 && tasks.Busy() == 0; }))
        << ::testing::PrintToString(journal->Paths());
    EXPECT_EQ(script.count("/w/sub/a"), 1);
    if (!c.carriedTo.empty()) {
      EXPECT_EQ(script.count(c.carriedTo), 1);
    }
    EXPECT_FALSE(DeliveryBoard::Process().Get("/w/sub/a"));
  }
}

// A 429 asking for an hour: the try ends, the worker is free for other files, and the next try
// of that file is an hour ahead, for -status to show.
TEST_F(DurableUploadQueue, AWaitTheServiceAsksForSetsTheNextTry) {
  s.failuresLeft["/w/a"] = 1;
  s.notBefore["/w/a"] = 1h;
  UploadQueue tasks(1, s.attempt(), journal.get(), fast());
  const auto before = std::chrono::system_clock::now();
  tasks.Submit("/w/a", "/w");
  tasks.Submit("/w/b", "/w");
  ASSERT_TRUE(WaitFor([&] { return s.count("/w/b") == 1 && tasks.Busy() == 0; }));
  EXPECT_TRUE(log.Has("Upload of /w/a kept pending: next try in 1h0m0s"));
  EXPECT_EQ(s.count("/w/a"), 1);
  EXPECT_EQ(journal->Paths(), std::vector<std::string>{"/w/a"});
  auto entry = DeliveryBoard::Process().Get("/w/a");
  ASSERT_TRUE(entry);
  EXPECT_GE(entry->nextTry, before + 1h);
  EXPECT_LE(entry->nextTry, std::chrono::system_clock::now() + 1h);
  DeliveryBoard::Process().Forget("/w/a");
}

TEST_F(DurableUploadQueue, WhatDidNotSucceedBeforeTheOwnerEndedIsPendingNextTime) {
  s.failuresLeft["/w/a"] = 1000;
  {
    UploadQueue tasks(2, s.attempt(), journal.get(), RetrySchedule(1h, 1h));
    tasks.Submit("/w/a", "/w");
    tasks.Submit("/w/ok", "/w");
    ASSERT_TRUE(WaitFor([&] { return s.count("/w/a") == 1 && tasks.Pending() == 1; }));
  }
  journal.reset();
  EXPECT_EQ(openJournal()->Paths(), std::vector<std::string>{"/w/a"});
}

}  // namespace
}  // namespace vorn
