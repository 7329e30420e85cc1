// The removals durable mode holds back, kept in the state folder apart from the saved listing,
// each with its watched folder and the reason it is held; and the accept file through which an
// operator lets them through, one watched folder a line.
//
// The held file ("held-removals") is text: the line "vornfilesync held removals 1", then one
// JSON object a line, for example
//   {"folder":"/srv/data","path":"/srv/data/media/a.jpg","reason":"...","since":1767225600,
//    "size":10,"mode":33188,"mtimeNs":1767225600000000000,"dev":2049,"ino":1234,"birth":40417}
// "since" is when it was first held (seconds since 1970); size, mode, mtimeNs, dev, ino and
// birth (the birth tag, left out where none is known, as in files of older versions) are the
// entry as last listed, so a later start can ask for its removal again and tell it from an
// entry made later with its inode number. Strings are written
// byte-exact (EncodeJsonBytes: a byte that is not UTF-8 as \udcXX), so a path that is not valid
// UTF-8 reads back as the same bytes; files of older versions (U+FFFD in its place) still read.
// The file is always replaced whole (WriteFileAtomic), so a reader sees the old or the new one,
// never a torn one; a file damaged all the same (a crash of the disk, an editor) is read as far
// as it can be (see HeldDamage).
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

#include "base/entry_meta.h"
#include "base/error.h"

namespace vorn {

// One held removal, with the entry's metadata as last listed.
struct HeldRemoval : EntryMeta {
  std::string folder;  // the innermost watched folder that holds path
  std::string path;    // absolute and clean
  std::string reason;  // why it is held, as the log said
  int64_t since = 0;   // unix seconds when first held
};

inline constexpr std::string_view kHeldRemovalsFile = "held-removals";
inline constexpr std::string_view kAcceptRemovalsFile = "accept-removals";

// What a held file that could not be read whole still tells: every removal it held may lie
// under one of the folders its readable lines name.
struct HeldDamage {
  std::string what;                  // empty: the file was read whole
  std::vector<std::string> folders;  // sorted, each once; empty when no line could be read
};

std::string EncodeHeldRemovals(const std::vector<HeldRemoval>& held);
// Without damage: fails with a text naming the line on anything it cannot read, and nothing is
// returned then. With damage: never fails; returns the entries of the whole lines that read, and
// says in damage what could not be read (a header or line that is not of this format, a line
// cut short) and which folders the lines that read name.
Result<std::vector<HeldRemoval>> DecodeHeldRemovals(std::string_view text,
                                                    HeldDamage* damage = nullptr);

// Reads <dir>/held-removals; a missing file is an empty list. With damage, as DecodeHeldRemovals,
// and a file that cannot be read at all is damage that names no folder.
Result<std::vector<HeldRemoval>> ReadHeldRemovals(const std::string& dir,
                                                  HeldDamage* damage = nullptr);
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
