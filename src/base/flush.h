// Flushes to stable storage. Every flush the service counts on for durability goes through these
// three calls, so that a test can see each one, in order, and make any of them fail; a power cut
// loses whatever was written but not flushed this way. Free functions, safe from any thread.
#pragma once

namespace vorn {

enum class FlushKind {
  kFileData,    // fsync(2) of a file: its contents, size and attributes
  kFolder,      // fsync(2) of an open folder: the entries made, renamed or removed in it
  kFileSystem,  // syncfs(2): everything written to the file system that holds the descriptor
};

// Each returns 0, or -1 with errno set, as the system call does.
int FlushFileData(int fd);
int FlushFolder(int fd);
int FlushFileSystem(int fd);

// Test seam, and nothing else: a stand-in called for every flush instead of the system call
// (nullptr puts the system calls back). Set from the test's thread while nothing flushes.
using FlushForTesting = int (*)(FlushKind kind, int fd);
void SetFlushForTesting(FlushForTesting flush);

// The same seam for one system call at a time: a stand-in for fsync(2) (file data and folders)
// or for syncfs(2) alone; the other keeps its system call.
using FileSyncForTesting = int (*)(int fd);
void SetFileSyncForTesting(FileSyncForTesting sync);
using FileSystemSyncForTesting = int (*)(int fd);
void SetFileSystemSyncForTesting(FileSystemSyncForTesting sync);

}  // namespace vorn
