/*
 * Spaces out repeated attempts per path: one map keeps each path's failure count, another the time
 * it next falls due. Failed writes both, while TakeDue removes only from the second, so a path
 * handed out keeps its count and, up to the cap, waits longer if it fails again.
 */
#include "state/retry_schedule.h"

#include <algorithm>

namespace vorn {

bool PathWithin(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  // The separator check keeps /a/bc from counting as beneath /a/b.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::chrono::milliseconds RetrySchedule::Failed(const std::string& path, Clock::time_point now) {
  Entry& e = entries[path];
  ++e.failures;
  std::chrono::milliseconds wait = first;
  // With first at 1 s and max at 10 s, successive failures wait 1, 2, 4, 8, then 10 s; the loop
  // stops once max is reached, however high the count.
  for (int i = 1; i < e.failures && wait < max; ++i) wait *= 2;
  wait = std::min(wait, max);
  e.due = now + wait;
  waiting[path] = *e.due;
  return wait;
}

void RetrySchedule::Forget(const std::string& path) {
  entries.erase(path);
  waiting.erase(path);
}

void RetrySchedule::ForgetTree(const std::string& path) {
  std::erase_if(entries, [&](const auto& kv) { return PathWithin(kv.first, path); });
  std::erase_if(waiting, [&](const auto& kv) { return PathWithin(kv.first, path); });
}

int RetrySchedule::Failures(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? 0 : it->second.failures;
}

std::optional<RetrySchedule::Clock::time_point> RetrySchedule::NextDue() const {
  std::optional<Clock::time_point> out;
  for (const auto& [p, due] : waiting)
    if (!out || due < *out) out = due;
  return out;
}

std::vector<std::string> RetrySchedule::TakeDue(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = waiting.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace vorn
