/*
 * Holds two maps under one mutex: paths whose delivery is being retried, and paths refused with a
 * reason. Failed and Refuse each take the path out of the other map, and Forget clears it from
 * both. The version number rises with changes, so a reader can compare numbers instead of
 * contents.
 */
#include "delivery/delivery_board.h"

#include <algorithm>

namespace vorn {

DeliveryBoard& DeliveryBoard::Process() {
  static DeliveryBoard board;
  return board;
}

void DeliveryBoard::NoteError(const std::string& path, std::string error) {
  MutexLock lock(mu);
  entries[path].lastError = std::move(error);
  ++version;
}

void DeliveryBoard::Failed(const std::string& path, int attempts, std::chrono::milliseconds wait,
                           std::string error) {
  MutexLock lock(mu);
  // Failing for another cause than what the file is: pending again, no longer refused.
  refused.erase(path);
  Entry& e = entries[path];
  e.attempts = attempts;
  e.nextTry = std::chrono::system_clock::now() + wait;
  if (!error.empty()) e.lastError = std::move(error);
  ++version;
}

void DeliveryBoard::Forget(const std::string& path) {
  MutexLock lock(mu);
  // The sum makes both erases run; with a logical or, a path found in entries would keep its
  // refusal.
  if (entries.erase(path) + refused.erase(path) > 0) ++version;
}

bool DeliveryBoard::Refuse(const std::string& path, std::string reason) {
  MutexLock lock(mu);
  entries.erase(path);
  auto [it, added] = refused.try_emplace(path, reason);
  if (!added && it->second == reason) return false;
  it->second = std::move(reason);
  ++version;
  return true;
}

std::vector<std::pair<std::string, std::string>> DeliveryBoard::Refused() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    MutexLock lock(mu);
    out.assign(refused.begin(), refused.end());
  }
  // Sorting a copy after the lock is released keeps other threads waiting just for the copying.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DeliveryBoard::Entry> DeliveryBoard::Get(const std::string& path) const {
  MutexLock lock(mu);
  auto it = entries.find(path);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

uint64_t DeliveryBoard::Version() const {
  MutexLock lock(mu);
  return version;
}

}  // namespace vorn
