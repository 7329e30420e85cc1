/*
 * Turns batches of listing changes into checksummed records, reads them back up to the first bad
 * one and replays them onto a saved listing. Reading starts with the listing file, whose trailing
 * checksum must equal the base in the log's header before any record is applied. The replay is one
 * template that works on the plain and the packed listing through small adapters. For writing, a
 * log object owns an append descriptor and the length of the file up to its last flushed record. A
 * failed append cuts the file back to that length and closes the log to further appends.
 */
#include "state/listing_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/flush.h"
#include "base/log.h"
#include "state/byte_codec.h"

namespace vorn {
namespace {

constexpr std::string_view kMagic = "VORNLOG1";
constexpr size_t kHeader = 16;  // magic, base
constexpr char kRecord = 'C';
constexpr char kSet = 'S';
constexpr char kRemove = 'R';
// A record this long is no record the service writes: a damaged length.
constexpr uint32_t kMaxRecord = 1u << 30;

// Writes the low bytes of v, least significant first: 300 in 4 bytes becomes 2C 01 00 00. Bytes of
// v above the given width are dropped.
void putFixed(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must have checked that in holds that many bytes. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits.
uint64_t getFixed(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Keeps the low 32 bits of the 64-bit checksum, which is what the 4-byte field of a record holds.
uint32_t checksum(std::string_view payload) { return static_cast<uint32_t>(Checksum64(payload)); }

// Decodes one record's payload onto out; false (out unchanged) when it is of no known form.
bool decodeRecord(std::string_view payload, std::vector<ListingChange>& out) {
  if (payload.empty() || payload[0] != kRecord) return false;
  ByteReader in(payload.substr(1));
  const uint64_t n = in.varint();
  // Each change takes more than one byte, so a count above the payload's size cannot be real.
  // Refusing it here also bounds the reserve below.
  if (!in.ok() || n > payload.size()) return false;
  std::vector<ListingChange> got;
  got.reserve(n);
  std::string previous;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view op = in.bytes(1);
    if (!in.ok() || (op[0] != kSet && op[0] != kRemove)) return false;
    const uint64_t shared = in.varint();
    std::string_view rest = in.bytes(in.varint());
    // For the first change previous is empty, so its shared length must be 0.
    if (!in.ok() || shared > previous.size()) return false;
    ListingChange c;
    c.removed = op[0] == kRemove;
    // Rebuilds the path from its neighbour: after "/a/bc", a shared length of 3 and the rest "d"
    // give "/a/d".
    c.entry.path = previous.substr(0, shared);
    c.entry.path.append(rest);
    if (c.entry.path.empty() || c.entry.path[0] != '/') return false;
    if (!c.removed) {
      c.entry.mode = static_cast<uint32_t>(in.varint());
      c.entry.size = Unzigzag(in.varint());
      c.entry.mtimeNs = Unzigzag(in.varint());
      c.entry.dev = in.varint();
      c.entry.ino = in.varint();
      std::string_view birth = in.bytes(2);
      // Checked before birth is indexed, because a reader that ran out may not have delivered both
      // bytes.
      if (!in.ok()) return false;
      c.entry.birth = static_cast<uint16_t>(getFixed(birth, 2));
    }
    previous = c.entry.path;
    got.push_back(std::move(c));
  }
  // Bytes left over after the last change make the whole record invalid.
  if (!in.ok() || !in.done()) return false;
  // Changes reach out only once the entire record has decoded, so a bad record is not applied in
  // part.
  out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  return true;
}

}  // namespace

uint64_t ListingId(std::string_view listingBytes) {
  // Too few bytes to end in a checksum give the id 0.
  if (listingBytes.size() < 8) return 0;
  return getFixed(listingBytes.substr(listingBytes.size() - 8), 8);
}

std::string EncodeListingRecord(const std::vector<ListingChange>& changes) {
  std::string payload(1, kRecord);
  PutVarint(payload, changes.size());
  // A view of the path in changes, which outlives the loop, so no path is copied.
  std::string_view previous;
  for (const auto& c : changes) {
    const std::string& p = c.entry.path;
    // After "/data/a.txt", the path "/data/b.txt" is stored as shared length 6, rest length 5 and
    // the bytes "b.txt".
    size_t shared = 0;
    const size_t limit = std::min(previous.size(), p.size());
    while (shared < limit && previous[shared] == p[shared]) ++shared;
    payload.push_back(c.removed ? kRemove : kSet);
    PutVarint(payload, shared);
    PutVarint(payload, p.size() - shared);
    payload.append(p, shared);
    if (!c.removed) {
      PutVarint(payload, c.entry.mode);
      PutVarint(payload, Zigzag(c.entry.size));
      // Time and inode are stored whole here, not as differences from the previous entry as in the
      // listing file.
      PutVarint(payload, Zigzag(c.entry.mtimeNs));
      PutVarint(payload, c.entry.dev);
      PutVarint(payload, c.entry.ino);
      putFixed(payload, c.entry.birth, 2);
    }
    previous = p;
  }
  std::string out;
  out.reserve(payload.size() + 8);
  // The length counts the payload alone; with it and the checksum, a payload of 40 bytes takes 48
  // in the file.
  putFixed(out, payload.size(), 4);
  out.append(payload);
  putFixed(out, checksum(payload), 4);
  return out;
}

Result<ListingLogContents> DecodeListingLog(std::string_view bytes) {
  if (bytes.size() < kHeader || bytes.substr(0, kMagic.size()) != kMagic)
    return Fail("not a listing log of this format");
  ListingLogContents out;
  out.base = getFixed(bytes.substr(kMagic.size()), 8);
  std::string_view in = bytes.substr(kHeader);
  // Eight bytes are the length and the checksum, so a shorter tail cannot hold a record.
  while (in.size() >= 8) {
    const auto len = static_cast<uint32_t>(getFixed(in, 4));
    // Each break leaves in at the start of the bad record, so what remains of it is exactly the
    // part to drop.
    if (len == 0 || len > kMaxRecord || in.size() < 8 + size_t{len}) break;
    std::string_view payload = in.substr(4, len);
    if (checksum(payload) != getFixed(in.substr(4 + len), 4)) break;
    if (!decodeRecord(payload, out.changes)) break;
    ++out.records;
    in.remove_prefix(8 + len);
  }
  // With a 16-byte header, one whole record of 60 bytes and 40 torn bytes, this is 116 - 40 = 76.
  out.goodBytes = bytes.size() - in.size();
  if (!in.empty()) {
    out.damage =
        "dropped a torn or damaged record and " + std::to_string(in.size()) + " byte(s) after it";
  }
  return out;
}

namespace {

// Applies changes to a listing through an adapter: size(), path(r), keep(w, r) (entry r moves to
// place w), set(w, r, entry) (place w gets entry, whose path is entry r's), resize(w) and
// append(entry).
template <class Adapter>
void applyChanges(Adapter&& l, const std::vector<ListingChange>& changes) {
  if (changes.empty()) return;
  // The last change of each path decides; one pass over the listing applies them all.
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(changes.size());
  // A later index replaces an earlier one. The keys are views of the paths in changes, which must
  // stay unmodified until the end of this function.
  for (size_t i = 0; i < changes.size(); ++i) last.insert_or_assign(changes[i].entry.path, i);
  size_t w = 0;
  const size_t n = l.size();
  // Compacts in place: w does not pass r, so no unread entry is overwritten. With /a, /b, /c
  // listed and the changes "remove /b, set /d", /c moves to place 1, the size becomes 2 and /d is
  // appended.
  for (size_t r = 0; r < n; ++r) {
    auto it = last.find(l.path(r));
    if (it == last.end()) {
      l.keep(w++, r);
      continue;
    }
    const ListingChange& c = changes[it->second];
    // What is still in the map after this pass are paths the listing did not have.
    last.erase(it);
    if (c.removed) continue;
    l.set(w++, r, c.entry);
  }
  l.resize(w);
  for (size_t i = 0; i < changes.size(); ++i) {
    auto it = last.find(changes[i].entry.path);
    // Skips paths already handled and changes that a later one overrides, so new entries are
    // appended in the order of their last change.
    if (it == last.end() || it->second != i) continue;
    if (!changes[i].removed) l.append(changes[i].entry);
    last.erase(it);
  }
}

struct SavedAdapter {
  SavedListing& l;
  size_t size() const { return l.entries.size(); }
  std::string_view path(size_t r) const { return l.entries[r].path; }
  void keep(size_t w, size_t r) {
    // Moving a string onto itself would leave its content unspecified, hence the test.
    if (w != r) l.entries[w] = std::move(l.entries[r]);
  }
  void set(size_t w, size_t, const SavedEntry& e) { l.entries[w] = e; }
  void resize(size_t w) { l.entries.resize(w); }
  void append(const SavedEntry& e) { l.entries.push_back(e); }
};

struct PackedAdapter {
  PackedListing& l;
  size_t size() const { return l.entries.size(); }
  std::string_view path(size_t r) const { return l.path(r); }
  // Only the offset and length of the path move along; the block of path bytes stays as it is.
  void keep(size_t w, size_t r) { l.entries[w] = l.entries[r]; }
  void set(size_t w, size_t r, const SavedEntry& e) {
    // The path is the same as entry r's, so its bytes in the block are reused and none are added.
    l.entries[w] = PackedListing::Entry{e, l.entries[r].pathAt, l.entries[r].pathLen};
  }
  void resize(size_t w) { l.entries.resize(w); }
  void append(const SavedEntry& e) { l.Add(e.path, e); }
};

void applyLog(SavedListing& l, const std::vector<ListingChange>& changes) {
  applyChanges(SavedAdapter{l}, changes);
}
void applyLog(PackedListing& l, const std::vector<ListingChange>& changes) {
  applyChanges(PackedAdapter{l}, changes);
}

template <class Listing, class Decode>
Result<Listing> readWithLog(const std::string& listingPath, const std::string& logPath,
                            std::string* logNote, ListingLogFound* found, Decode&& decode) {
  if (logNote) logNote->clear();
  // Reset first, so that an early return leaves whole false and no caller goes on with a log that
  // was not checked.
  if (found) *found = ListingLogFound{};
  auto bytes = ReadWholeFile(listingPath);
  if (!bytes) return Fail(bytes.error());
  auto listing = decode(*bytes);
  if (!listing) return Fail(listing.error());
  if (found) {
    found->listingId = ListingId(*bytes);
    found->listingBytes = bytes->size();
  }
  auto logBytes = ReadWholeFile(logPath);
  if (!logBytes) {
    // A missing log is an ordinary state and gets no note; other read errors are noted, and the
    // listing is returned without replay.
    if (logBytes.error().sysErrno != ENOENT && logNote) *logNote = logBytes.error().text;
    return listing;
  }
  auto log = DecodeListingLog(*logBytes);
  if (!log) {
    if (logNote) *logNote = log.error().text;
    return listing;
  }
  // A log of another listing: a fold put its listing in place and stopped before the reset.
  if (log->base != ListingId(*bytes)) return listing;
  if (logNote) *logNote = log->damage;
  // Records before the damage are still replayed, but whole stays false, since an append would
  // land behind bytes at which readers stop.
  if (found && log->damage.empty()) {
    found->whole = true;
    found->bytes = log->goodBytes;
  }
  applyLog(*listing, log->changes);
  return listing;
}

}  // namespace

void ApplyListingChanges(SavedListing& listing, const std::vector<ListingChange>& changes) {
  applyLog(listing, changes);
}

Result<SavedListing> ReadListingWithLog(const std::string& listingPath, const std::string& logPath,
                                        std::string* logNote, ListingLogFound* found) {
  return readWithLog<SavedListing>(listingPath, logPath, logNote, found, DecodeListing);
}

Result<PackedListing> ReadPackedListingWithLog(const std::string& listingPath,
                                               const std::string& logPath, std::string* logNote,
                                               ListingLogFound* found) {
  return readWithLog<PackedListing>(listingPath, logPath, logNote, found, DecodePackedListing);
}

ListingLog::ListingLog(std::string logPath, int openFd, uint64_t listingId, uint64_t bytes)
    : path(std::move(logPath)), fd(openFd), base(listingId), length(bytes) {}

ListingLog::~ListingLog() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<ListingLog>> ListingLog::Create(const std::string& path, uint64_t base) {
  std::string header(kMagic);
  putFixed(header, base, 8);
  if (Status s = WriteFileAtomic(path, header); !s) return Fail(s.error());
  // Opened only after the replacement, so the descriptor refers to the new file and not to the one
  // it replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::unique_ptr<ListingLog>(new ListingLog(path, fd, base, header.size()));
}

Result<std::unique_ptr<ListingLog>> ListingLog::Continue(const std::string& path, uint64_t base,
                                                         uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  // Another length means the file is not the one that was read, and the recorded length would no
  // longer mark the end of its last record.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != bytes) {
    ::close(fd);
    return Fail("listing log {} changed since it was read", path);
  }
  return std::unique_ptr<ListingLog>(new ListingLog(path, fd, base, bytes));
}

Status ListingLog::Append(const std::vector<ListingChange>& changes) {
  if (broken) return Fail("listing log {} lost a record; a new listing is due", path);
  const std::string rec = EncodeListingRecord(changes);
  // Without the 8 framing bytes this is the payload's size, held to the limit the decoder uses. A
  // longer record would be taken for damage and end the reading there.
  if (rec.size() - 8 > kMaxRecord) {
    broken = true;
    return Fail("listing log {}: {} changes are too many for one record", path, changes.size());
  }
  Status st = WriteAllTo(fd, rec, path);
  if (st && FlushFileData(fd) != 0) st = Fail(SysError("sync", path, errno));
  if (!st) {
    broken = true;
    // What follows the last whole record would stop every reader there: cut it off.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      Logf("Warning: listing log {}: could not cut back a partly written record: {}", path,
           SysError("truncate", path, errno));
    }
    return st;
  }
  // Advanced only after the flush succeeded, so a later cut goes back to the last record known to
  // be flushed.
  length += rec.size();
  return Ok();
}

}  // namespace vorn
