// The saved form of a watcher's reference listing: the watched folders with their devices, and
// every listed entry with its metadata. Paths share their prefix with the entry before them, so
// an entry takes a few dozen bytes; a checksum at the end tells a whole file from a torn one.
// The byte layout is described in state_formats.md beside this file.
// Plain functions without state; safe from any thread.
//
// Format, all integers little-endian base-128 varints unless said otherwise:
//   magic "VORNLST2" (or "VORNLST1", read only: the same without birth tags)
//   root count, then per root: path length, path bytes, device
//   entry count, then per entry: bytes shared with the previous path, length and bytes of the
//     rest, mode, size (zigzag), modification time in ns minus the previous entry's (zigzag),
//     device, inode minus the previous entry's (zigzag), and in VORNLST2 the birth tag as two
//     fixed bytes (0: unknown)
//   checksum of everything before it, 8 fixed bytes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/entry_meta.h"
#include "base/error.h"

namespace vorn {

// One saved entry; its birth tag is 0 when read from an older file.
struct SavedEntry : EntryMeta {
  std::string path;  // absolute and clean
};

struct SavedRoot {
  std::string path;
  uint64_t dev = 0;  // the device the folder was on when saved
};

struct SavedListing {
  std::vector<SavedRoot> roots;
  std::vector<SavedEntry> entries;
};

// The saved listing as a start holds it until the watcher is seeded: the paths in one block
// instead of a string each, which at a million entries spares as many allocations and some
// 50 MiB of fresh memory.
struct PackedListing {
  struct Entry : EntryMeta {
    uint64_t pathAt = 0;  // where the path starts in paths
    uint32_t pathLen = 0;
  };
  std::vector<SavedRoot> roots;
  std::string paths;
  std::vector<Entry> entries;

  std::string_view path(size_t i) const {
    return {paths.data() + entries[i].pathAt, entries[i].pathLen};
  }
  void Add(std::string_view path, const EntryMeta& meta);
};

// Builds the saved form one entry at a time, so a caller can feed it from a visit of the
// reference without a second copy of the listing. Entries that share a folder should follow one
// another: that is what keeps the file small.
class ListingEncoder {
 public:
  explicit ListingEncoder(const std::vector<SavedRoot>& roots);
  void Add(std::string_view path, const EntryMeta& meta);
  size_t Count() const { return count; }
  // The finished bytes; the encoder is spent afterwards.
  std::string Finish();

 private:
  std::string body;
  std::string previous;
  uint64_t prevMtime = 0;
  uint64_t prevIno = 0;
  size_t count = 0;
  std::string head;
};

// Reads the saved form back, either version. A file cut short, with a wrong checksum or of
// another format fails with a text that says which; nothing of it is returned then.
Result<SavedListing> DecodeListing(std::string_view bytes);
// The same, packed.
Result<PackedListing> DecodePackedListing(std::string_view bytes);

}  // namespace vorn
