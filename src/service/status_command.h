// What "vornfilesync -status" shows and "vornfilesync -accept-removals FOLDER" records, read from
// the state folder and its status file (durable/status_file.h).
//
// The two commands run on the main thread of a one-shot process and only read the state folder,
// apart from the accept file that -accept-removals writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn {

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
