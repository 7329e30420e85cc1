/*
 * Keeps a map of pending paths and mirrors each change to it in an append-only file, so that the
 * map can be rebuilt at the next open. Opening replays the records, rewrites the file with just
 * the live entries and marks the settled ones it found as inherited. Later changes update the map
 * first and then append a record, all under one mutex. When a write fails, the map stays ahead of
 * the file and the next write rewrites the whole file from it. Settled entries stay in the map
 * until they are replaced, finished or cleared in bulk.
 */
#include "state/pending_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/checksum.h"
#include "base/file_io.h"
#include "base/flush.h"
#include "base/log.h"
#include "state/path_tree.h"

namespace vorn {
namespace {

// The record kinds; state_formats.md describes the layout.
constexpr char kPending = 'P';
constexpr char kDone = 'D';
constexpr char kEntry = 'E';
constexpr size_t kMaxPath = 1 << 20;

// Only the low 32 bits are kept, to fit the 4-byte field at the end of a record.
uint32_t checksum(std::string_view data) { return static_cast<uint32_t>(Checksum64(data)); }

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Needs at least 4 bytes in in; decode checks this before it calls.
uint32_t get32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Puts the payload's length before it and its checksum after it, 4 bytes each, so a reader can
// tell a torn record from a whole one.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  put32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  put32(out, checksum(payload));
  return out;
}

std::string record(char kind, std::string_view path) {
  std::string payload(1, kind);
  payload.append(path);
  return frame(payload);
}

std::string entryRecord(std::string_view path, const PendingEntry& e) {
  // An entry with default values needs no flags, so it takes the shorter record that holds just
  // the path.
  if (e == PendingEntry{}) return record(kPending, path);
  std::string payload(1, kEntry);
  // Bit 0 holds remove and the bits above it hold make: remove with a make of value 2 gives 1 | 4
  // = 5, and apply gets 2 back from 5 >> 1.
  payload.push_back(static_cast<char>((e.remove ? 1 : 0) | (static_cast<uint8_t>(e.make) << 1)));
  payload.append(path);
  if (e.make == PendingEntry::Make::kFrom) {
    // A NUL can separate the two paths because journalPath accepts none inside a path.
    payload.push_back('\0');
    payload.append(e.from);
  }
  return frame(payload);
}

// A path as the writer takes it: absolute, and without the NUL byte a system call would stop at.
bool journalPath(std::string_view p) {
  return !p.empty() && p[0] == '/' && p.find('\0') == std::string_view::npos;
}

// Applies one record's payload; false when it is of no known form.
bool apply(std::string_view payload, PendingEntries& pending) {
  // Relies on decode having refused empty payloads.
  const char kind = payload[0];
  std::string_view rest = payload.substr(1);
  if (kind == kPending || kind == kDone) {
    if (!journalPath(rest)) return false;
    if (kind == kPending) {
      pending.insert_or_assign(std::string(rest), PendingEntry{});
    } else if (auto it = pending.find(rest); it != pending.end()) {
      // A done record for a path that is not pending is still valid and changes nothing.
      pending.erase(it);
    }
    return true;
  }
  if (kind != kEntry || rest.size() < 2) return false;
  const auto flags = static_cast<uint8_t>(rest[0]);
  rest.remove_prefix(1);
  PendingEntry e;
  e.remove = (flags & 1) != 0;
  const uint8_t make = flags >> 1;
  // Checked before the cast, so that an unknown value in the file does not become an enumerator
  // that does not exist.
  if (make > static_cast<uint8_t>(PendingEntry::Make::kFrom)) return false;
  e.make = static_cast<PendingEntry::Make>(make);
  std::string_view p = rest;
  if (e.make == PendingEntry::Make::kFrom) {
    const size_t nul = rest.find('\0');
    // The second path runs to the end of the payload, so another NUL in it makes the record
    // invalid.
    if (nul == std::string_view::npos || !journalPath(rest.substr(nul + 1))) return false;
    p = rest.substr(0, nul);
    e.from = std::string(rest.substr(nul + 1));
  }
  if (!journalPath(p)) return false;
  // A later record for the same path replaces the earlier one, so replaying in file order ends
  // with the latest state.
  pending.insert_or_assign(std::string(p), std::move(e));
  return true;
}

// Decodes bytes into pending; returns how many bytes hold whole, valid records.
size_t decode(std::string_view bytes, PendingEntries& pending) {
  std::string_view in = bytes;
  while (in.size() >= 8) {
    const uint32_t len = get32(in);
    if (len == 0 || len > 2 * kMaxPath + 2 || in.size() < 8 + size_t{len}) break;
    std::string_view payload = in.substr(4, len);
    if (checksum(payload) != get32(in.substr(4 + len))) break;
    // A record with a good checksum but an unknown form also ends the reading: later records may
    // depend on it.
    if (!apply(payload, pending)) break;
    in.remove_prefix(8 + len);
  }
  // At a break in still starts with the bad record, so 100 bytes with 30 left over give 70 good
  // ones.
  return bytes.size() - in.size();
}

std::string damageText(size_t dropped) {
  return "dropped a torn or damaged record and " + std::to_string(dropped) + " byte(s) after it";
}

}  // namespace

PendingJournal::PendingJournal(std::string journalPath, int openFd)
    : path(std::move(journalPath)), fd(openFd) {}

PendingJournal::~PendingJournal() {
  MutexLock lock(mu);
  if (fd >= 0) ::close(fd);
}

Result<PendingEntries> PendingJournal::ReadOnly(const std::string& path, std::string* damage) {
  if (damage) damage->clear();
  PendingEntries pending;
  auto bytes = ReadWholeFile(path);
  if (!bytes) {
    // No file means nothing is pending, so a first start is not an error.
    if (bytes.error().sysErrno == ENOENT) return pending;
    return Fail(bytes.error());
  }
  const size_t good = decode(*bytes, pending);
  if (good != bytes->size() && damage) *damage = damageText(bytes->size() - good);
  return pending;
}

Result<std::unique_ptr<PendingJournal>> PendingJournal::Open(const std::string& path,
                                                             std::string* damage) {
  auto read = ReadOnly(path, damage);
  if (!read) return Fail(read.error());
  std::unique_ptr<PendingJournal> j(new PendingJournal(path, -1));
  MutexLock lock(j->mu);
  // The map must be filled before compact runs, since compact writes the file from it.
  j->pending = std::move(*read);
  for (const auto& [p, e] : j->pending) {
    if (!e.Settled()) continue;
    ++j->settled;
    // Entries settled before this open are remembered apart: AwaitsCheck reports them, and
    // ClearSettled keeps them until Set changes them or Done removes them.
    j->inherited.insert(p);
  }
  // Gives the journal its descriptor and also drops a damaged tail, behind which new records would
  // not be read.
  if (Status s = j->compact(); !s) return Fail(s.error());
  return j;
}

// Rewrites the file with only what is pending, then appends to the new file.
Status PendingJournal::compact() {
  std::string out;
  for (const auto& [p, e] : pending) out += entryRecord(p, e);
  if (Status s = WriteFileAtomic(path, out); !s) return s;
  int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return Fail(SysError("open", path, errno));
  // The old descriptor is closed only once the new one is open, so fd does not name a closed file
  // if the open fails.
  if (fd >= 0) ::close(fd);
  fd = nfd;
  // The new file holds exactly one record per entry.
  records = pending.size();
  length = out.size();
  return Ok();
}

// Appends one record; the in-memory entries are already updated. While an earlier record is
// missing, the whole file is rewritten instead, which records this one too.
Status PendingJournal::write(std::string_view rec) {
  Status st = Ok();
  if (unrecorded) {
    // The callers have already changed the map, so the rewrite covers rec and everything that
    // failed before it.
    st = compact();
  } else {
    st = WriteAllTo(fd, rec, path);
    if (st) {
      length += rec.size();
      ++records;
      // Done records only grow the file; rewrite it once they dominate.
      if (records > 1024 && records > 4 * pending.size()) st = compact();
    } else if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      // A fragment stays at the end; only a rewrite removes it now (the next write tries).
      Logf("Warning: pending journal {}: could not cut back a partly written record: {}", path,
           SysError("truncate", path, errno));
    }
  }
  if (!st) {
    // Stays set until a rewrite succeeds, which also makes Recorded return false in the meantime.
    unrecorded = true;
    // One warning for each outage, not one for each failed write; the flag is cleared when writing
    // works again.
    if (!warned) {
      warned = true;
      Logf(
          "Warning: pending journal {}: {}; deliveries go on, but the listing is not saved until "
          "the journal can be written again",
          path, st.error());
    }
    return st;
  }
  if (unrecorded) {
    unrecorded = false;
    warned = false;
    Logf("Pending journal {} is written again", path);
  }
  return Ok();
}

Status PendingJournal::Add(std::string_view p) { return Set(p, PendingEntry{}); }

Status PendingJournal::Set(std::string_view p, const PendingEntry& entry) {
  if (p.empty() || p.size() > kMaxPath || entry.from.size() > kMaxPath ||
      p.find('\0') != std::string_view::npos) {
    return Fail("cannot journal a path of {} bytes", p.size());
  }
  MutexLock lock(mu);
  auto it = pending.find(p);
  // An equal entry costs no record and keeps its inherited and made marks.
  if (it != pending.end() && it->second == entry) return Ok();
  if (!inherited.empty()) {
    // Looked up first and erased by iterator, because erasing from a set by a string_view key
    // needs C++23. The marks belonged to the entry now being replaced.
    if (auto in = inherited.find(p); in != inherited.end()) inherited.erase(in);
  }
  if (!made.empty()) {
    if (auto m = made.find(p); m != made.end()) made.erase(m);
  }
  if (it == pending.end()) {
    pending.emplace(std::string(p), entry);
  } else {
    // The old entry leaves the count before the new one joins it, so replacing a settled entry
    // with an unsettled one lowers it by one.
    settled -= it->second.Settled() ? 1 : 0;
    it->second = entry;
  }
  settled += entry.Settled() ? 1 : 0;
  return write(entryRecord(p, entry));
}

Status PendingJournal::Done(std::string_view p) {
  MutexLock lock(mu);
  auto it = pending.find(p);
  if (it == pending.end()) return Ok();
  settled -= it->second.Settled() ? 1 : 0;
  if (!inherited.empty()) {
    if (auto in = inherited.find(p); in != inherited.end()) inherited.erase(in);
  }
  if (!made.empty()) {
    if (auto m = made.find(p); m != made.end()) made.erase(m);
  }
  pending.erase(it);
  // If this write fails, the path is gone from the map but may still be pending in the file; the
  // next rewrite drops it there.
  return write(record(kDone, p));
}

Status PendingJournal::Move(std::string_view from, std::string_view to) {
  // Get, Set and Done each take the mutex themselves, so Move holds it only for its own steps
  // between them.
  std::optional<PendingEntry> entry = Get(from);
  if (!entry) return Ok();
  bool wasInherited = false, wasMade = false;
  {
    MutexLock lock(mu);
    // Read before Set and Done run, because Done erases the marks of from.
    wasInherited = inherited.contains(from);
    wasMade = made.contains(from);
  }
  // The new path is recorded before the old one is marked done, so a stop between the two leaves
  // both in the file and not neither.
  Status st = Set(to, *entry);
  {
    MutexLock lock(mu);
    if (auto it = pending.find(to); it != pending.end() && it->second.Settled()) {
      if (wasInherited) inherited.emplace(to);
      if (wasMade) made.emplace(to);
    }
  }
  Status done = Done(from);
  return st ? done : st;
}

Status PendingJournal::Sync() {
  MutexLock lock(mu);
  if (unrecorded) {
    // The empty record is not appended: while unrecorded is set, write rewrites the file and
    // ignores its argument.
    if (Status s = write({}); !s) return s;
  }
  if (FlushFileData(fd) != 0) return Fail(SysError("sync", path, errno));
  return Ok();
}

bool PendingJournal::Recorded() const {
  MutexLock lock(mu);
  return !unrecorded;
}

bool PendingJournal::Contains(std::string_view p) const {
  MutexLock lock(mu);
  return pending.contains(p);
}

std::optional<PendingEntry> PendingJournal::Get(std::string_view p) const {
  MutexLock lock(mu);
  auto it = pending.find(p);
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> PendingJournal::Paths() const {
  MutexLock lock(mu);
  std::vector<std::string> out;
  out.reserve(pending.size() - settled);
  for (const auto& [p, e] : pending)
    if (!e.Settled()) out.push_back(p);
  return out;
}

PendingEntries PendingJournal::Entries() const {
  MutexLock lock(mu);
  return pending;
}

Status PendingJournal::Settle(std::string_view p, bool madeSomething) {
  Status st = Set(p, PendingEntry{.remove = false, .make = PendingEntry::Make::kNone, .from = {}});
  if (madeSomething) {
    MutexLock lock(mu);
    // The mark is added after Set, which erases it when the entry changes, and only if the entry
    // is still there and settled once the lock is taken again.
    if (auto it = pending.find(p); it != pending.end() && it->second.Settled()) made.emplace(p);
  }
  return st;
}

bool PendingJournal::AwaitsCheck(std::string_view path) const {
  MutexLock lock(mu);
  return inherited.contains(path);
}

std::vector<std::string> PendingJournal::MadeSettled() const {
  MutexLock lock(mu);
  return {made.begin(), made.end()};
}

Status PendingJournal::ClearSettled(const std::function<bool(std::string_view)>& listed) {
  MutexLock lock(mu);
  std::set<std::string, std::less<>> unlisted;
  for (const auto& p : made) {
    // Without a predicate every made entry counts as unlisted and stays.
    if (!listed || !listed(p)) unlisted.insert(p);
  }
  if (settled == inherited.size() + unlisted.size()) return Ok();
  // The predicate runs under this lock; the analysis does not follow it into the lambda.
  const auto* keep = &inherited;
  const auto* stay = &unlisted;
  // Unsettled entries stay, and so do settled ones that are inherited or made but not yet listed.
  std::erase_if(pending, [keep, stay](const auto& kv) {
    return kv.second.Settled() && !keep->contains(kv.first) && !stay->contains(kv.first);
  });
  settled = inherited.size() + unlisted.size();
  made = std::move(unlisted);
  // One rewrite rather than a record per entry; a crash before it only repeats the checks.
  return compact();
}

std::vector<std::pair<std::string, PendingEntry>> PendingJournal::Tree(
    const std::string& base) const {
  MutexLock lock(mu);
  std::vector<std::pair<std::string, PendingEntry>> out;
  // For "/d" this gives "/d" and then "/d/x", but not "/d-x". Settled entries are included, unlike
  // in Paths.
  ForEachInTree(pending, base, [&](auto it) { out.emplace_back(it->first, it->second); });
  return out;
}

size_t PendingJournal::Count() const {
  MutexLock lock(mu);
  return pending.size() - settled;
}

}  // namespace vorn
