// What "vornfilesync -status" shows and "vornfilesync -accept-removals FOLDER" records, and the
// status file a durable run keeps for them.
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
// StatusFile runs on the polling thread (and on the main thread after polling ended); the two
// commands run on the main thread of a one-shot process and only read the state folder, apart
// from the accept file that -accept-removals writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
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

struct StatusRequest {
  std::string stateDir;
  std::vector<std::string> folders;  // the watched folders as configured
  std::string configHint;            // " -c <path>" when the configuration was named, else ""
  bool json = false;
};

// Prints the state to standard output; returns the exit status: 0 when nothing is pending or
// held, 3 otherwise, 1 when the state folder cannot be read (message on standard error).
int RunStatus(const StatusRequest& request);

// Records in the accept file that folder's held removals may be delivered; prints what that
// lets through. Returns the exit status: 0, or 1 with a message on standard error.
int RunAcceptRemovals(const StatusRequest& request, const std::string& folder);

}  // namespace vorn
