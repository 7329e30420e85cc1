/*
 * Counts the failures of each path and works out when it is due again. entries finds a path's
 * count and due time by name, while waiting holds the same due times in time order, so the next
 * one is at its front. The two must change together.
 */
#include "delivery/retry_schedule.h"

#include <algorithm>

#include "state/path_tree.h"

namespace vorn {

void RetrySchedule::unwait(const std::string& path, Entry& e) {
  // The set is searched by the old due time, so the erase must come before the reset.
  if (e.due) waiting.erase({*e.due, path});
  e.due.reset();
}

std::chrono::milliseconds RetrySchedule::Failed(const std::string& path, Clock::time_point now,
                                                std::chrono::milliseconds notBefore) {
  Entry& e = entries[path];
  ++e.failures;
  std::chrono::milliseconds wait = first;
  // With the default limits, failures 1 to 5 wait 4, 8, 16, 32 and 60 s: the fifth doubles to 64
  // and is cut below. notBefore may exceed the maximum.
  for (int i = 1; i < e.failures && wait < max; ++i) wait *= 2;
  wait = std::max(std::min(wait, max), notBefore);
  unwait(path, e);
  e.due = now + wait;
  waiting.emplace(*e.due, path);
  return wait;
}

void RetrySchedule::Forget(const std::string& path) {
  auto it = entries.find(path);
  if (it == entries.end()) return;
  unwait(path, it->second);
  entries.erase(it);
}

void RetrySchedule::ForgetTree(const std::string& path) {
  ForEachInTree(entries, path, [&](auto it) { unwait(it->first, it->second); });
  EraseTree(entries, path);
}

bool RetrySchedule::Waiting(const std::string& path) const {
  auto it = entries.find(path);
  return it != entries.end() && it->second.due.has_value();
}

int RetrySchedule::Failures(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? 0 : it->second.failures;
}

std::optional<RetrySchedule::Clock::time_point> RetrySchedule::NextDue() const {
  if (waiting.empty()) return std::nullopt;
  return waiting.begin()->first;
}

std::vector<std::string> RetrySchedule::TakeDue(Clock::time_point now) {
  std::vector<std::string> out;
  while (!waiting.empty() && waiting.begin()->first <= now) {
    auto node = waiting.extract(waiting.begin());
    out.push_back(std::move(node.value().second));
    if (auto it = entries.find(out.back()); it != entries.end()) it->second.due.reset();
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn
