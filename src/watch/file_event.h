// One change reported by the polling watcher, passed by value from the watcher to the event
// loop and on to the mirror or the cloud dispatch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/entry_meta.h"

namespace vorn {

enum class EventOp : int { Create = 0, Write = 1, Remove = 2, Rename = 3, Chmod = 4, Move = 5 };

// An entry's metadata as the watcher listed it, with its base name.
struct FileInfo : EntryMeta {
  std::string name;
  struct timespec ModTime() const {
    return FromNanos(mtimeNs);
  }
};

struct FileEvent {
  EventOp Op = EventOp::Create;
  std::string Path;  // absolute, cleaned; the new path for Rename and Move
  std::string
      OldPath;  // previous path for Rename/Move, Path for Write/Chmod/Remove, empty for Create
  FileInfo Info;
  // The change is one of the start's listing: found by the first round after a start that
  // compared with a saved or seeded listing (durable mode, initialSync), or left by that round
  // for later ones by the per-round cap. False for everything seen since.
  bool FirstListing = false;
};

}  // namespace vorn
