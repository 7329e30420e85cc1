// When each pending file is tried again: after a failed delivery a path waits a few seconds,
// doubling with every further failure up to a minute. Not thread-safe: its owner's lock guards
// it (the upload tasks' lock, or the event loop thread alone for the mirror).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

class RetrySchedule {
 public:
  using Clock = std::chrono::steady_clock;

  RetrySchedule(std::chrono::milliseconds first = std::chrono::seconds(4),
                std::chrono::milliseconds max = std::chrono::seconds(60))
      : first(first), max(max) {}

  // Records one more failure of path; returns the wait before its next try: the schedule's, or
  // notBefore when the peer asked for a longer one.
  std::chrono::milliseconds Failed(const std::string& path, Clock::time_point now,
                                   std::chrono::milliseconds notBefore = {});
  // path was delivered, removed or replaced: it no longer waits and its failures are forgotten.
  void Forget(const std::string& path);
  // Forgets path and everything beneath it (a removed folder); O(log n + entries beneath).
  void ForgetTree(const std::string& path);
  bool Waiting(const std::string& path) const;
  // Failures counted for path since it last succeeded.
  int Failures(const std::string& path) const;

  std::optional<Clock::time_point> NextDue() const;
  // The paths whose wait is over, sorted by path (a folder before what lies in it); they stop
  // waiting but keep their count.
  std::vector<std::string> TakeDue(Clock::time_point now);
  size_t Size() const { return entries.size(); }

 private:
  struct Entry {
    int failures = 0;
    std::optional<Clock::time_point> due;
  };
  void unwait(const std::string& path, Entry& e);

  std::chrono::milliseconds first, max;
  std::map<std::string, Entry, std::less<>> entries;
  std::set<std::pair<Clock::time_point, std::string>> waiting;  // by due time
};

}  // namespace vorn
