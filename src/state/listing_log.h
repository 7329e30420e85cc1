// The change log beside the saved listing: what the watcher's reference gained, changed or lost
// since the listing was written, as an append-only file of records with a checksum each. A save
// then costs what changed, not the whole tree; the log is folded into a new listing (and reset)
// when it has grown past a share of the listing's size, and at a clean stop. At start the
// listing with the log replayed is the reference of the last record written.
//
// The log names the listing it belongs to by the listing's checksum: a log left behind by a
// fold that put its new listing in place but stopped before resetting the log names another
// listing and is not replayed (the new listing holds its changes already).
//
// The byte layout is described in state_formats.md beside this file.
// ListingLog is used by one thread at a time; the free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/listing_file.h"

namespace vorn {

// One change to the listing: the entry at entry.path now has entry's metadata (added or
// changed), or, when removed, is no longer listed (only entry.path counts then).
struct ListingChange {
  bool removed = false;
  SavedEntry entry;
};

// What a log file holds: the whole records, in order, up to the first that is cut short,
// damaged or of no known form.
struct ListingLogContents {
  uint64_t base = 0;                   // the ListingId of the listing the records apply to
  std::vector<ListingChange> changes;  // of every whole record, in order
  size_t records = 0;
  size_t goodBytes = 0;  // the header and the whole records
  std::string damage;    // what was dropped after goodBytes; empty when nothing was
};

// The id by which a log names a listing: the checksum the listing ends with.
uint64_t ListingId(std::string_view listingBytes);

// Decodes a log's bytes. Fails only when the header is missing or of another format; a torn or
// damaged record ends the records read (see damage).
Result<ListingLogContents> DecodeListingLog(std::string_view bytes);

// Applies changes to listing in order. Entries that are new go after the others.
void ApplyListingChanges(SavedListing& listing, const std::vector<ListingChange>& changes);

// How ReadListingWithLog found the log: whether the file at logPath is, as it stands, the whole
// log of the listing read (so that appends may go on after its last record).
struct ListingLogFound {
  uint64_t listingId = 0;   // ListingId of the listing read
  size_t listingBytes = 0;  // its size
  bool whole = false;       // the log belongs to it and has nothing torn or damaged after it
  uint64_t bytes = 0;       // of the log file, when whole
};

// Reads the saved listing at listingPath with the log at logPath replayed onto it when the log
// belongs to it. A missing, unreadable or foreign log leaves the listing as saved; logNote
// receives why, when there is something to say (a torn tail dropped, an unreadable log).
// Errors are the listing's own (missing, unreadable, damaged).
Result<SavedListing> ReadListingWithLog(const std::string& listingPath, const std::string& logPath,
                                        std::string* logNote, ListingLogFound* found = nullptr);
// The same, packed: what a start holds until the watcher is seeded.
Result<PackedListing> ReadPackedListingWithLog(const std::string& listingPath,
                                               const std::string& logPath, std::string* logNote,
                                               ListingLogFound* found = nullptr);

class ListingLog {
 public:
  // Starts an empty log for the listing whose id is base, replacing the file at path whole (a
  // reader, or the folder after a crash, sees the old log or the new one).
  static Result<std::unique_ptr<ListingLog>> Create(const std::string& path, uint64_t base);
  // Goes on with the log at path as ReadListingWithLog found it whole: appends follow its last
  // record. Fails when the file is no longer that long.
  static Result<std::unique_ptr<ListingLog>> Continue(const std::string& path, uint64_t base,
                                                      uint64_t bytes);
  ~ListingLog();
  ListingLog(const ListingLog&) = delete;
  ListingLog& operator=(const ListingLog&) = delete;

  // Appends one record holding changes and flushes it to stable storage. When writing or
  // flushing fails, the record is cut back off the file (to the length of the last whole
  // record) and the log is broken: it refuses every later append, since the changes of the
  // lost record would be missing between the records around them. The caller writes a new
  // listing instead.
  Status Append(const std::vector<ListingChange>& changes);

  bool Broken() const { return broken; }
  // Bytes of the file: header and whole records.
  uint64_t Bytes() const { return length; }
  uint64_t Base() const { return base; }

 private:
  ListingLog(std::string logPath, int openFd, uint64_t listingId, uint64_t bytes);

  const std::string path;
  int fd;
  const uint64_t base;
  uint64_t length;
  bool broken = false;
};

// The framed bytes of one record holding changes, as Append writes them (for tests and the
// benchmark).
std::string EncodeListingRecord(const std::vector<ListingChange>& changes);

}  // namespace vorn
