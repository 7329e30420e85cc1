#include "cloud/upload_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "log_capture.h"
#include "state/pending_journal.h"
#include "process.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Outcome = UploadQueue::Outcome;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitFor;

// An attempt function whose answers a test scripts per path, that can hold attempts until
// released, and that counts attempts and how many ran at once.
class Script {
 public:
  UploadQueue::Attempt attempt() {
    return [this](const std::string& path, const std::string& workDir) {
      std::unique_lock lock(mu);
      ++attempts[path];
      contexts[path] = workDir;
      maxAtOnce = std::max(maxAtOnce, ++atOnce);
      cv.wait(lock, [&] { return !hold; });
      --atOnce;
      auto& fails = failuresLeft[path];
      if (fails > 0) {
        --fails;
        return Outcome::kFailed;
      }
      return Outcome::kDelivered;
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
  std::map<std::string, int> attempts, failuresLeft;
  std::map<std::string, std::string> contexts;
  int atOnce = 0, maxAtOnce = 0;
};

RetrySchedule fast() { return RetrySchedule(20ms, 80ms); }

TEST(UploadQueue, AtMostTheBoundRunAtOnceAndEverySubmissionRuns) {
  Script s;
  s.hold = true;
  UploadQueue tasks(3, s.attempt(), nullptr);
  for (int i = 0; i < 20; ++i) tasks.Submit("/w/f" + std::to_string(i % 10), "/w");
  ASSERT_TRUE(WaitFor([&] { return s.running() == 3; }));
  EXPECT_EQ(tasks.Busy(), 20u);
  s.release();
  ASSERT_TRUE(WaitFor([&] { return tasks.Busy() == 0; }));
  EXPECT_EQ(s.maxAtOnce, 3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.count("/w/f" + std::to_string(i)), 2) << i;
  EXPECT_EQ(s.contexts["/w/f0"], "/w");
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

TEST_F(DurableUploadQueue, SubmissionsWhileAFileIsSentBecomeOneMoreUpload) {
  s.hold = true;
  UploadQueue tasks(2, s.attempt(), journal.get(), fast());
  tasks.Submit("/w/a", "/w");
  ASSERT_TRUE(WaitFor([&] { return s.running() == 1; }));
  for (int i = 0; i < 5; ++i) tasks.Submit("/w/a", "/w");
  s.release();
  ASSERT_TRUE(WaitFor([&] { return tasks.Pending() == 0 && tasks.Busy() == 0; }));
  EXPECT_EQ(s.count("/w/a"), 2);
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
