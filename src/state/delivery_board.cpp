/*
 * Keeps one failure record per path in a map behind a single lock, and moves a counter with each
 * change, so a reader can compare two numbers instead of the records.
 */
#include "state/delivery_board.h"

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
  Entry& e = entries[path];
  e.attempts = attempts;
  e.nextTry = std::chrono::system_clock::now() + wait;
  // Without a new text, the error an earlier NoteError stored for this path stays.
  if (!error.empty()) e.lastError = std::move(error);
  ++version;
}

void DeliveryBoard::Forget(const std::string& path) {
  MutexLock lock(mu);
  // Forgetting an unknown path leaves the version alone.
  if (entries.erase(path) > 0) ++version;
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
