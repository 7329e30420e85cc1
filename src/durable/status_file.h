// The status file of a durable service: what is pending and what was not delivered, written by
// the running service every few seconds and read by the -status command (another process).
//
// The status file ("status" in the state folder) is JSON, replaced whole:
//   {"written":1767225600,"count":1,"pending":[{"path":"/srv/data/a.txt","attempts":3,
//    "nextTry":1767225660,"lastError":"open /mirror/a.txt: permission denied"}]}
// "nextTry" is 0 for a delivery under way that has not failed yet; "count" is the number pending,
// of which at most the first 1000 are listed. "notDelivered" (left out by older versions) lists
// the files that are not copied or uploaded because of what they are, each as
// {"path":...,"reason":...}, at most 1000 of them; they are not pending. Strings are byte-exact
// (EncodeJsonBytes: a byte that is not UTF-8 as \udcXX), in this file as in "-status -json", and
// the text output shows paths as their bytes are. The pending journal stays the record of what
// is pending; this file only describes it, for a reader that must not open the
// journal of a running service.
//
// StatusFile runs on the polling thread (and on the main thread after polling ended);
// ReadStatusFile on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn {

class PendingJournal;

class StatusFile {
 public:
  explicit StatusFile(std::string stateDir) : dir(std::move(stateDir)) {}
  // Writes the file when what it would say changed and the last write is `every` old, or at
  // once with force. Errors are logged once as a warning.
  void Update(const PendingJournal& journal, bool force = false);
  std::chrono::milliseconds every{std::chrono::seconds(2)};

 private:
  const std::string dir;
  std::string last;
  std::chrono::steady_clock::time_point lastWrite{};
  bool warned = false;
};

struct PendingItem {
  std::string path;
  int64_t attempts = 0;
  int64_t nextTry = 0;
  std::string lastError;
};

struct StatusFileView {
  int64_t written = 0;
  int64_t count = 0;  // pending in all; the list may show only the first
  std::vector<PendingItem> pending;
  std::vector<std::pair<std::string, std::string>> notDelivered;  // path, reason
};

// The status file in stateDir as the service last wrote it; none when there is no such file.
Result<std::optional<StatusFileView>> ReadStatusFile(const std::string& stateDir);

}  // namespace vorn
