// What is known of each pending copy or upload beyond its path (which the pending journal
// keeps): how many attempts failed, when it is tried next and the last error. In memory only,
// for the status file that durable mode writes for "vornfilesync -status". One board per
// process (Process()); every member may be called from any thread, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace vorn {

class DeliveryBoard {
 public:
  struct Entry {
    int attempts = 0;  // failed attempts since it last succeeded
    std::chrono::system_clock::time_point nextTry{};
    std::string lastError;
  };

  static DeliveryBoard& Process();

  // The error of an attempt that is about to be counted as failed.
  void NoteError(const std::string& path, std::string error) EXCLUDES(mu);
  // One more failed attempt; the next comes after wait. error, when not empty, replaces the
  // last one noted.
  void Failed(const std::string& path, int attempts, std::chrono::milliseconds wait,
              std::string error = {}) EXCLUDES(mu);
  // Delivered, dropped or removed: nothing more to say about it.
  void Forget(const std::string& path) EXCLUDES(mu);

  std::optional<Entry> Get(const std::string& path) const EXCLUDES(mu);
  // Changes whenever an entry does.
  uint64_t Version() const EXCLUDES(mu);

 private:
  mutable Mutex mu;
  std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  uint64_t version GUARDED_BY(mu) = 0;
};

}  // namespace vorn
