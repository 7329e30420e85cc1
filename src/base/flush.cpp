#include "base/flush.h"

#include <unistd.h>

namespace vorn {
namespace {

// Plain pointers with no lock: set them while no other thread flushes.
FlushForTesting standIn = nullptr;
FileSyncForTesting fileStandIn = nullptr;
FileSystemSyncForTesting fileSystemStandIn = nullptr;

int flush(FlushKind kind, int fd) {
  if (standIn != nullptr) return standIn(kind, fd);
  if (kind == FlushKind::kFileSystem) {
    return fileSystemStandIn != nullptr ? fileSystemStandIn(fd) : ::syncfs(fd);
  }
  return fileStandIn != nullptr ? fileStandIn(fd) : ::fsync(fd);
}

}  // namespace

int FlushFileData(int fd) { return flush(FlushKind::kFileData, fd); }
int FlushFolder(int fd) { return flush(FlushKind::kFolder, fd); }
int FlushFileSystem(int fd) { return flush(FlushKind::kFileSystem, fd); }

void SetFlushForTesting(FlushForTesting flush) { standIn = flush; }
void SetFileSyncForTesting(FileSyncForTesting sync) { fileStandIn = sync; }
void SetFileSystemSyncForTesting(FileSystemSyncForTesting sync) { fileSystemStandIn = sync; }

}  // namespace vorn
