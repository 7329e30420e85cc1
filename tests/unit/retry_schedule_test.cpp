// When a pending copy or upload is tried again: the default waits and their cap, per path.
#include "delivery/retry_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Waits = std::vector<std::chrono::milliseconds>;

// A destination that stays full for an hour is tried about once a minute, not once in ten.
TEST(RetrySchedule, DefaultWaitsDoubleFromFourSecondsUpToAMinute) {
  RetrySchedule s;
  const auto t0 = RetrySchedule::Clock::now();
  Waits waits;
  for (int i = 0; i < 7; ++i) waits.push_back(s.Failed("/w/a", t0));
  EXPECT_EQ(waits, (Waits{4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  EXPECT_EQ(s.Failures("/w/a"), 7);
  EXPECT_EQ(s.NextDue(), t0 + 60s);

  // Each path counts its own failures; success starts it afresh.
  EXPECT_EQ(s.Failed("/w/b", t0), 4s);
  s.Forget("/w/a");
  EXPECT_EQ(s.Failed("/w/a", t0), 4s);
}

// A service that asks for a longer wait (a 429's Retry-After) gets it; a shorter one leaves the
// schedule's wait, and the count goes on either way.
TEST(RetrySchedule, AWaitThePeerAsksForIsKeptWhenLonger) {
  RetrySchedule s;
  const auto t0 = RetrySchedule::Clock::now();
  EXPECT_EQ(s.Failed("/w/a", t0, 1h), 1h);
  EXPECT_EQ(s.NextDue(), t0 + 1h);
  EXPECT_EQ(s.Failed("/w/a", t0, 1s), 8s);
  EXPECT_EQ(s.NextDue(), t0 + 8s);
  EXPECT_EQ(s.Failures("/w/a"), 2);
}

TEST(RetrySchedule, DuePathsAreTakenOnceAndARemovedFolderForgetsWhatIsBeneath) {
  RetrySchedule s;
  const auto t0 = RetrySchedule::Clock::now();
  (void)s.Failed("/w/d/x", t0);
  (void)s.Failed("/w/d/y", t0);
  (void)s.Failed("/w/e", t0);
  (void)s.Failed("/w/e", t0);  // 8 s
  EXPECT_TRUE(s.TakeDue(t0 + 3s).empty());
  auto due = s.TakeDue(t0 + 4s);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"/w/d/x", "/w/d/y"}));
  EXPECT_TRUE(s.TakeDue(t0 + 4s).empty()) << "taken once";
  EXPECT_EQ(s.Failures("/w/d/x"), 1) << "a taken path keeps its count";
  s.ForgetTree("/w/d");
  EXPECT_EQ(s.Failures("/w/d/x"), 0);
  EXPECT_EQ(s.NextDue(), t0 + 8s);
}

}  // namespace
}  // namespace vorn
