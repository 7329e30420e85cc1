// What "vornfilesync -verify" reports: each watched folder compared with its place in the local
// mirror, entry by entry, leaving out what the service leaves out (the exclude patterns, the
// name filter, entries a copy never makes), as one line per difference and a summary, or as one
// JSON document.
//
// Runs on the main thread of a one-shot process. It only reads both trees (no lock, nothing
// written), so it is safe beside a running service; a change still in flight shows as a
// difference.
#pragma once

#include <string>

namespace vorn {

struct VerifyRequest {
  std::string configPath;
  bool checksum = false;  // read files of equal size on both sides and compare their bytes
  bool json = false;
};

// Prints the differences and the summary on standard output; returns the exit status: 0 when
// the mirror holds what the watched folders hold, 3 when it differs, 1 when the comparison
// cannot run (no configuration, cloud mode, a watched folder or the mirror unreadable; the
// message on standard error).
int RunVerify(const VerifyRequest& request);

}  // namespace vorn
