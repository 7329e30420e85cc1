// The metadata of one watched entry: the one record of it that listings, events, durable mode's
// files and the removal guard carry, and beside it the rules that compare two of them. A
// listing's packed node keeps its own layout for memory (watch/tree_listing.h) and converts in
// one place; the rules take either. Plain data; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vorn {

// An entry's birth time folded into 16 bits; 0 means none is known (the file system keeps none,
// or the record was written by an older version). Two different births share a tag once in
// 65,536 on average.
using BirthTag = uint16_t;

// Two tags tell different entries only when both are known and differ.
inline bool BirthsDiffer(BirthTag a, BirthTag b) { return a != 0 && b != 0 && a != b; }

// A time as nanoseconds since 1970, saturating at the ends of the range, and back.
int64_t ToNanos(const struct timespec& ts);
struct timespec FromNanos(int64_t ns);

struct EntryMeta {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
  uint64_t dev = 0;     // st_dev
  uint64_t ino = 0;
  uint32_t mode = 0;  // st_mode: type, permission, setuid, setgid and sticky bits
  BirthTag birth = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool operator==(const EntryMeta&) const = default;
  static EntryMeta Of(const struct stat& st, BirthTag birth = 0) {
    return EntryMeta{.size = st.st_size,
                     .mtimeNs = ToNanos(st.st_mtim),
                     .dev = static_cast<uint64_t>(st.st_dev),
                     .ino = static_cast<uint64_t>(st.st_ino),
                     .mode = static_cast<uint32_t>(st.st_mode),
                     .birth = birth};
  }
};

// Whether an entry's content changed from `was` to `now` at the same path (a Write): a new
// modification time; for anything but a folder also a new size (file systems with coarse
// timestamps, 2 s on FAT, keep the time across an append within the same tick) or another birth
// (a file born again in its place with the same size and time, as cp -p, tar and rsync -t leave
// it). Inode and device numbers are not compared: some file systems (FUSE, some network mounts)
// renumber them between listings or mounts, which would make every file look written. A
// folder's size is the file system's bookkeeping of its entries, which are reported themselves.
// Any record with the metadata's fields will do: EntryMeta, or a listing's packed node.
template <class Was, class Now>
bool ContentChanged(const Was& was, const Now& now) {
  if (was.mtimeNs != now.mtimeNs) return true;
  if (S_ISDIR(now.mode)) return false;
  return was.size != now.size || BirthsDiffer(was.birth, now.birth);
}

// Whether b, as listed now, can be a that was renamed, given that both have the same device and
// inode number. A freed inode number is soon handed out again, so a deletion and an unrelated
// creation can share it; a rename keeps a file's type, size, modification time and birth, so a
// pair that differs in any of them is the removal and the creation it really is. Folders may
// change their time when moved, so only their type and birth are compared. Where b has a birth
// and a has none (a record that did not keep it, as older versions wrote them), nothing tells a
// folder made anew with the freed number from the old one renamed: they are not paired, since a
// false pair carries what was beneath the old folder to the new one and removes it there.
template <class A, class B>
bool SameFile(const A& a, const B& b) {
  if ((a.mode & S_IFMT) != (b.mode & S_IFMT) || BirthsDiffer(a.birth, b.birth)) return false;
  if (a.birth == 0 && b.birth != 0) return false;
  return S_ISDIR(a.mode) || (a.mtimeNs == b.mtimeNs && a.size == b.size);
}

}  // namespace vorn
