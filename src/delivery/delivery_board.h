// What is known of each pending copy or upload beyond its path (which the pending journal
// keeps): how many attempts failed, when it is tried next and the last error; and the files
// that are not delivered at all because of what they are (see Refuse). In memory only, for the
// status file that durable mode writes for "vornfilesync -status". One board per process
// (Process()); every member may be called from any thread, under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // Delivered, dropped or removed: nothing more to say about it, refusal included.
  void Forget(const std::string& path) EXCLUDES(mu);

  // A delivery that cannot succeed because of what the source is, not because of an outage (a
  // link that leads out of the watched folders, a name the destination cannot hold): it is not
  // kept pending and is tried again only when the entry changes. True when the path was not
  // refused yet, or for another reason, so that the caller logs it once.
  bool Refuse(const std::string& path, std::string reason) EXCLUDES(mu);
  // The refused paths with their reasons, ordered by path.
  std::vector<std::pair<std::string, std::string>> Refused() const EXCLUDES(mu);

  std::optional<Entry> Get(const std::string& path) const EXCLUDES(mu);
  // Changes whenever an entry does.
  uint64_t Version() const EXCLUDES(mu);

 private:
  mutable Mutex mu;
  std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  std::unordered_map<std::string, std::string> refused GUARDED_BY(mu);  // path to reason
  uint64_t version GUARDED_BY(mu) = 0;
};

}  // namespace vorn
