// Fuzz target: the listing's change log, decoded and replayed onto the listing it belongs to.
// The fuzzer's bytes choose a listing and the records of changes the real writer appends to its
// log, then the damage the log (or, now and then, the listing) takes. The log is read up to its
// last whole record: every record before the first damaged byte counts, none of the changes
// read is one that was not written, and the listing read with the log is the listing with the
// changes of the records read applied. A damaged listing is refused whole; a log whose header is
// damaged is not replayed at all.
#include <map>
#include <set>
#include <vector>

#include "base/file_io.h"
#include "state/listing_log.h"
#include "state_fuzz.h"

namespace {

using namespace vorn;

bool sameChange(const ListingChange& a, const ListingChange& b) {
  if (a.removed != b.removed) return false;
  return a.removed ? a.entry.path == b.entry.path : SameEntry(a.entry, b.entry);
}

// The listing with changes applied one after the other, by path.
std::map<std::string, SavedEntry> applied(const std::vector<SavedEntry>& listing,
                                          const std::vector<ListingChange>& changes) {
  std::map<std::string, SavedEntry> out;
  for (const auto& e : listing) out[e.path] = e;
  for (const auto& c : changes) {
    if (c.removed) {
      out.erase(c.entry.path);
    } else {
      out[c.entry.path] = c.entry;
    }
  }
  return out;
}

// entries holds exactly want, each path once; the listing's own entries that stay come first,
// in the listing's order.
void checkReplayed(const std::vector<SavedEntry>& entries,
                   const std::map<std::string, SavedEntry>& want,
                   const std::vector<SavedEntry>& listing) {
  FUZZ_CHECK(entries.size() == want.size());
  for (const auto& e : entries) {
    auto it = want.find(e.path);
    FUZZ_CHECK(it != want.end());
    FUZZ_CHECK(SameEntry(e, it->second));
  }
  size_t at = 0;
  for (const auto& l : listing) {
    if (!want.contains(l.path)) continue;
    FUZZ_CHECK(at < entries.size() && entries[at].path == l.path);
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  std::vector<SavedEntry> listing;
  std::set<std::string> listed;
  for (size_t n = in.u8() % 12; n > 0; --n) {
    SavedEntry e = FuzzEntry(in, in.path(true));
    if (listed.insert(e.path).second) listing.push_back(std::move(e));
  }
  ListingEncoder enc({SavedRoot{"/w", 1}});
  for (const auto& e : listing) enc.Add(e.path, e);
  const std::string listingFile = enc.Finish();

  // The records, each a few changes of listed paths or new ones, appended by the real writer.
  std::vector<std::string> known(listed.begin(), listed.end());
  std::vector<std::vector<ListingChange>> records(in.u8() % 7);
  const std::string logPath = ScratchDir::File("listing-log");
  std::vector<size_t> ends;  // where the header and each record end
  {
    auto log = ListingLog::Create(logPath, ListingId(listingFile));
    FUZZ_CHECK(log.has_value());
    ends.push_back((*log)->Bytes());
    for (auto& r : records) {
      r.resize(in.u8() % 6);
      for (auto& c : r) {
        std::string path =
            !known.empty() && in.flag() ? known[in.below(known.size())] : in.path(true);
        known.push_back(path);
        c.removed = in.flag();
        c.entry = c.removed ? SavedEntry{{}, std::move(path)} : FuzzEntry(in, std::move(path));
      }
      FUZZ_CHECK((*log)->Append(r).has_value());
      ends.push_back((*log)->Bytes());
    }
  }
  auto logRead = ReadWholeFile(logPath);
  FUZZ_CHECK(logRead.has_value());
  const std::string logFile = std::move(*logRead);
  FUZZ_CHECK(logFile.size() == ends.back());

  const bool listingHit = in.u8() % 4 == 0;
  const std::string damagedListing = listingHit ? Damage(listingFile, in) : listingFile;
  const std::string damagedLog = Damage(logFile, in);
  const size_t firstBad = FirstDifference(logFile, damagedLog);
  // Records that lie wholly before the first damaged byte.
  size_t whole = 0;
  while (whole + 1 < ends.size() && ends[whole + 1] <= firstBad) ++whole;

  auto contents = DecodeListingLog(damagedLog);
  const bool replays = contents && contents->base == ListingId(listingFile);
  if (firstBad < ends[0]) {
    // The header is cut or damaged: the log is of another format or names another listing.
    FUZZ_CHECK(!replays);
  } else {
    FUZZ_CHECK(replays);
    FUZZ_CHECK(contents->records >= whole && contents->records <= damagedLog.size() / 9);
    FUZZ_CHECK(contents->goodBytes >= ends[whole] && contents->goodBytes <= damagedLog.size());
    FUZZ_CHECK(contents->damage.empty() == (contents->goodBytes == damagedLog.size()));
    if (contents->goodBytes <= firstBad) {
      // Nothing damaged was read: exactly the first records, as written.
      FUZZ_CHECK(contents->records < ends.size() && ends[contents->records] == contents->goodBytes);
      std::vector<ListingChange> want;
      for (size_t r = 0; r < contents->records; ++r)
        want.insert(want.end(), records[r].begin(), records[r].end());
      FUZZ_CHECK(std::equal(contents->changes.begin(), contents->changes.end(), want.begin(),
                            want.end(), sameChange));
    } else {
      // Reading went on past the damage (a whole record lost or written twice): still, every
      // change read is one that was written.
      for (const auto& c : contents->changes) {
        FUZZ_CHECK(std::any_of(records.begin(), records.end(), [&](const auto& r) {
          return std::any_of(r.begin(), r.end(),
                             [&](const ListingChange& w) { return sameChange(w, c); });
        }));
      }
    }
  }

  // Read from disk as a start reads them, plain and packed.
  const std::string listingPath = ScratchDir::File("listing");
  ScratchDir::Write("listing", damagedListing);
  ScratchDir::Write("listing-log", damagedLog);
  std::string note, packedNote;
  ListingLogFound found, packedFound;
  auto plain = ReadListingWithLog(listingPath, logPath, &note, &found);
  auto packed = ReadPackedListingWithLog(listingPath, logPath, &packedNote, &packedFound);
  FUZZ_CHECK(plain.has_value() == packed.has_value());
  if (damagedListing != listingFile) {
    FUZZ_CHECK(!plain);
    return 0;
  }
  FUZZ_CHECK(plain.has_value());
  const auto want = applied(listing, replays ? contents->changes : std::vector<ListingChange>{});
  checkReplayed(plain->entries, want, listing);
  FUZZ_CHECK(SamePacked(*packed, plain->entries));
  FUZZ_CHECK(note == packedNote);
  FUZZ_CHECK(found.whole == (replays && contents->damage.empty()));
  FUZZ_CHECK(packedFound.whole == found.whole);
  if (found.whole) FUZZ_CHECK(found.bytes == damagedLog.size());
  if (replays) FUZZ_CHECK(note == contents->damage);
  return 0;
}
