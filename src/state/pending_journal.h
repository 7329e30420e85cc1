// A journal of the files whose delivery has not yet succeeded: an append-only file of "pending"
// and "done" records, each with its own checksum, so a record torn by a crash is recognised and
// dropped with what follows it. At open, and when done records pile up, it is rewritten whole
// (atomically) with only what is still pending. It holds paths, never contents.
//
// All members may be called from any thread; one lock guards the file and the set.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace vorn {

class PendingJournal {
 public:
  // Opens the journal at path, creating it when missing, and reads what is pending. damage, when
  // not null, receives a description when a torn or damaged tail was dropped (empty otherwise).
  static Result<std::unique_ptr<PendingJournal>> Open(const std::string& path,
                                                      std::string* damage = nullptr);
  ~PendingJournal();
  PendingJournal(const PendingJournal&) = delete;
  PendingJournal& operator=(const PendingJournal&) = delete;

  // Records path as pending (written through to the file, not yet flushed); no-op when it is.
  Status Add(std::string_view path);
  // Records path as delivered; no-op when it is not pending.
  Status Done(std::string_view path);
  // Flushes the records written so far to stable storage.
  Status Sync();

  bool Contains(std::string_view path) const;
  std::vector<std::string> Paths() const;
  size_t Count() const;

 private:
  PendingJournal(std::string path, int fd);
  Status append(char kind, std::string_view path);
  Status compactLocked();

  const std::string path;
  mutable std::mutex mu;
  int fd;
  std::unordered_set<std::string> pending;
  size_t records = 0;  // records in the file since it was last rewritten
};

}  // namespace vorn
