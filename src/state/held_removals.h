// The removals durable mode holds back, kept in the state folder apart from the saved listing,
// each with its watched folder and the reason it is held; and the accept file through which an
// operator lets them through, one watched folder a line.
//
// The held file ("held-removals") is text: the line "vornfilesync held removals 1", then one
// JSON object a line, for example
//   {"folder":"/srv/data","path":"/srv/data/media/a.jpg","reason":"...","since":1767225600,
//    "size":10,"mode":33188,"mtimeNs":1767225600000000000,"dev":2049,"ino":1234}
// "since" is when it was first held (seconds since 1970); size, mode, mtimeNs, dev and ino are
// the entry as last listed, so a later start can ask for its removal again. The file is always
// replaced whole (WriteFileAtomic), so a reader sees the old or the new one, never a torn one.
//
// The accept file ("accept-removals") names watched folders, one a line; blank lines are
// ignored. An empty file (the form of earlier versions, created with touch) accepts every folder.
//
// Plain functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

struct HeldRemoval {
  std::string folder;  // the innermost watched folder that holds path
  std::string path;    // absolute and clean
  std::string reason;  // why it is held, as the log said
  int64_t since = 0;   // unix seconds when first held
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

inline constexpr std::string_view kHeldRemovalsFile = "held-removals";
inline constexpr std::string_view kAcceptRemovalsFile = "accept-removals";

std::string EncodeHeldRemovals(const std::vector<HeldRemoval>& held);
// Fails with a text naming the line on anything it cannot read; nothing is returned then.
Result<std::vector<HeldRemoval>> DecodeHeldRemovals(std::string_view text);

// Reads <dir>/held-removals; a missing file is an empty list.
Result<std::vector<HeldRemoval>> ReadHeldRemovals(const std::string& dir);
Status WriteHeldRemovals(const std::string& dir, const std::vector<HeldRemoval>& held);

// What an accept file says: every folder (the empty file), or the folders it names.
struct Acceptance {
  bool all = false;
  std::vector<std::string> folders;  // as written, trailing "/" removed
  bool Accepts(std::string_view folder) const;
};
Acceptance ParseAcceptance(std::string_view text);
// The text of an accept file naming folders, one a line.
std::string EncodeAcceptance(const std::vector<std::string>& folders);

}  // namespace vorn
