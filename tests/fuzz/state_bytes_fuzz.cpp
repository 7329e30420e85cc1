// Fuzz target: durable mode's own files as any bytes at all. The first byte picks the file (the
// saved listing, its change log, the pending journal, the held removals, the accept file) and
// whether its checksums are made to match, so that the fuzzer reaches past them into what they
// guard; the rest is the file. No input may crash a reader, make it hang or allocate beyond a
// small multiple of its size; what a reader accepts is written again by the real writer and
// reads back the same.
#include <map>
#include <vector>

#include "base/checksum.h"
#include "state/held_removals.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"
#include "state_fuzz.h"

namespace {

using namespace vorn;

void putFixed(std::string& out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t get32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// Gives every record framed as "4 bytes length, payload, 4 bytes checksum" from at on the
// checksum its payload has, up to the first whose length runs past the end.
void sealRecords(std::string& file, size_t at) {
  while (at + 8 <= file.size()) {
    const uint32_t len = get32(std::string_view(file).substr(at));
    if (len == 0 || file.size() - at - 8 < len) return;
    const auto sum = static_cast<uint32_t>(Checksum64(std::string_view(file).substr(at + 4, len)));
    putFixed(file, at + 4 + len, sum, 4);
    at += 8 + size_t{len};
  }
}

void listing(std::string file, bool seal) {
  if (seal && file.size() >= 8)
    putFixed(file, file.size() - 8, Checksum64(file.substr(0, file.size() - 8)), 8);
  auto plain = DecodeListing(file);
  auto packed = DecodePackedListing(file);
  FUZZ_CHECK(plain.has_value() == packed.has_value());
  if (!plain) return;
  FUZZ_CHECK(plain->entries.size() <= file.size() && plain->roots.size() <= file.size());
  FUZZ_CHECK(SamePacked(*packed, plain->entries));
  ListingEncoder enc(plain->roots);
  for (const auto& e : plain->entries) enc.Add(e.path, e);
  auto again = DecodeListing(enc.Finish());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(std::equal(again->entries.begin(), again->entries.end(), plain->entries.begin(),
                        plain->entries.end(), SameEntry));
}

// A small listing the log is replayed onto.
const std::string& baseListing() {
  static const std::string bytes = [] {
    ListingEncoder enc({SavedRoot{"/w", 1}});
    enc.Add("/w", EntryMeta{.size = 0, .mtimeNs = 1, .dev = 1, .ino = 2, .mode = 040755});
    enc.Add("/w/a",
            EntryMeta{.size = 3, .mtimeNs = 5, .dev = 1, .ino = 3, .mode = 0100644, .birth = 7});
    enc.Add("/w/b",
            EntryMeta{.size = 4, .mtimeNs = 6, .dev = 1, .ino = 4, .mode = 0100644, .birth = 8});
    return enc.Finish();
  }();
  return bytes;
}

void listingLog(std::string file, bool seal) {
  if (seal && file.size() >= 16) {
    putFixed(file, 8, ListingId(baseListing()), 8);
    sealRecords(file, 16);
  }
  auto log = DecodeListingLog(file);
  if (!log) return;
  FUZZ_CHECK(log->goodBytes <= file.size() && log->changes.size() <= file.size());
  FUZZ_CHECK(log->damage.empty() == (log->goodBytes == file.size()));
  for (const auto& c : log->changes) FUZZ_CHECK(c.entry.path.starts_with('/'));
  // Written again as one record, the changes read back the same.
  const std::string record = EncodeListingRecord(log->changes);
  std::string one = file.substr(0, 16) + record;
  auto again = DecodeListingLog(one);
  FUZZ_CHECK(again.has_value() && again->damage.empty() && again->records == 1);
  FUZZ_CHECK(again->changes.size() == log->changes.size());
  for (size_t i = 0; i < log->changes.size(); ++i) {
    FUZZ_CHECK(again->changes[i].removed == log->changes[i].removed);
    FUZZ_CHECK(SameEntry(again->changes[i].entry, log->changes[i].entry));
  }
  // Replayed in memory and from disk, plain and packed: each path once, and the same.
  auto mem = DecodeListing(baseListing());
  FUZZ_CHECK(mem.has_value());
  ApplyListingChanges(*mem, log->changes);
  std::map<std::string_view, int> seen;
  for (const auto& e : mem->entries) FUZZ_CHECK(++seen[e.path] == 1);
  ScratchDir::Write("listing", baseListing());
  ScratchDir::Write("listing-log", file);
  std::string note;
  auto packed =
      ReadPackedListingWithLog(ScratchDir::File("listing"), ScratchDir::File("listing-log"), &note);
  FUZZ_CHECK(packed.has_value());
  const bool replayed = log->base == ListingId(baseListing());
  if (!replayed) return;
  FUZZ_CHECK(SamePacked(*packed, mem->entries));
}

void pendingJournal(std::string file, bool seal) {
  if (seal) sealRecords(file, 0);
  ScratchDir::Write("pending", file);
  const std::string path = ScratchDir::File("pending");
  std::string damage;
  auto read = PendingJournal::ReadOnly(path, &damage);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->size() <= file.size() / 10);
  // Paths as the writer takes them: absolute, with no NUL byte for a system call to stop at.
  auto writable = [](const std::string& p) {
    return p.starts_with('/') && p.find('\0') == std::string::npos;
  };
  for (const auto& [p, e] : *read) {
    FUZZ_CHECK(writable(p));
    FUZZ_CHECK(e.make == PendingEntry::Make::kFrom ? writable(e.from) : e.from.empty());
  }
  // Opened, the journal rewrites the file with what it read, which reads back the same.
  {
    auto journal = PendingJournal::Open(path);
    FUZZ_CHECK(journal.has_value());
    FUZZ_CHECK((*journal)->Entries() == *read);
  }
  auto again = PendingJournal::ReadOnly(path, &damage);
  FUZZ_CHECK(again.has_value() && damage.empty());
  FUZZ_CHECK(*again == *read);
}

bool sameHeld(const HeldRemoval& a, const HeldRemoval& b) {
  return a.folder == b.folder && a.path == b.path && a.reason == b.reason && a.since == b.since &&
         a.size == b.size && a.mode == b.mode && a.mtimeNs == b.mtimeNs && a.dev == b.dev &&
         a.ino == b.ino;
}

void heldRemovals(std::string_view file) {
  HeldDamage damage;
  auto lenient = DecodeHeldRemovals(file, &damage);
  FUZZ_CHECK(lenient.has_value());
  auto strict = DecodeHeldRemovals(file);
  FUZZ_CHECK(strict.has_value() == damage.what.empty());
  if (!strict) FUZZ_CHECK(strict.error().text == damage.what);
  FUZZ_CHECK(lenient->size() <= file.size() / 2);
  auto again = DecodeHeldRemovals(EncodeHeldRemovals(*lenient));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(std::equal(again->begin(), again->end(), lenient->begin(), lenient->end(), sameHeld));
}

void acceptFile(std::string_view file) {
  const Acceptance a = ParseAcceptance(file);
  FUZZ_CHECK(a.all == a.folders.empty());
  for (const auto& f : a.folders) {
    FUZZ_CHECK(!f.empty() && f.find('\n') == std::string::npos);
    FUZZ_CHECK(a.Accepts(f));
  }
  // Written as the accept command writes it, the file names the same folders.
  const Acceptance again = ParseAcceptance(EncodeAcceptance(a.folders));
  FUZZ_CHECK(again.folders == a.folders);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool seal = (data[0] & 0x80) != 0;
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch ((data[0] & 0x7f) % 5) {
    case 0:
      listing(std::move(file), seal);
      break;
    case 1:
      listingLog(std::move(file), seal);
      break;
    case 2:
      pendingJournal(std::move(file), seal);
      break;
    case 3:
      heldRemovals(file);
      break;
    default:
      acceptFile(file);
      break;
  }
  return 0;
}
