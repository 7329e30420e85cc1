// Fuzz target: the pending journal's read-only decoder. The fuzzer's bytes choose what a run
// records (entries set, settled and cleared), which the real journal appends to its file, and
// then the damage the file takes. Reading stops at the first record cut short or damaged: every
// record before the first damaged byte counts, what is read from an undamaged prefix is the
// journal as it stood after that record, and no entry read is one that was never recorded.
// A journal opened on what was read rewrites it as it was read.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/file_io.h"
#include "state/pending_journal.h"
#include "state_fuzz.h"

namespace {

using namespace vorn;

size_t fileSize(const std::string& path) {
  struct stat st {};
  FUZZ_CHECK(::stat(path.c_str(), &st) == 0);
  return static_cast<size_t>(st.st_size);
}

// The bytes ReadOnly kept, from the damage it reports.
size_t keptBytes(const std::string& damage, size_t fileBytes) {
  if (damage.empty()) return fileBytes;
  unsigned long long dropped = 0;
  FUZZ_CHECK(std::sscanf(damage.c_str(), "dropped a torn or damaged record and %llu byte(s)",
                         &dropped) == 1);
  FUZZ_CHECK(dropped > 0 && dropped <= fileBytes);
  return fileBytes - dropped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  const std::string path = ScratchDir::File("pending");
  ::unlink(path.c_str());

  // What the journal held after each record, by the length of the file then.
  std::vector<std::pair<size_t, PendingEntries>> states;
  std::vector<std::pair<std::string, PendingEntry>> recorded;
  {
    auto journal = PendingJournal::Open(path);
    FUZZ_CHECK(journal.has_value());
    PendingJournal& j = **journal;
    states.emplace_back(fileSize(path), j.Entries());
    std::vector<std::string> known;
    for (size_t n = in.u8() % 16; n > 0; --n) {
      std::string p = !known.empty() && in.flag() ? known[in.below(known.size())] : in.path(false);
      known.push_back(p);
      Status st = Ok();
      switch (in.u8() % 4) {
        case 0:
          st = j.Add(p);
          break;
        case 1:
          st = j.Done(p);
          break;
        case 2:
          st = j.Settle(p, in.flag());
          break;
        default: {
          PendingEntry e;
          e.remove = in.flag();
          e.make = static_cast<PendingEntry::Make>(in.u8() % 3);
          if (e.make == PendingEntry::Make::kFrom) e.from = in.path(false);
          st = j.Set(p, e);
          break;
        }
      }
      FUZZ_CHECK(st.has_value());
      const size_t now = fileSize(path);
      if (now == states.back().first) continue;  // nothing changed: nothing appended
      states.emplace_back(now, j.Entries());
      if (auto e = j.Get(p)) recorded.emplace_back(p, *e);
    }
  }
  auto fileRead = ReadWholeFile(path);
  FUZZ_CHECK(fileRead.has_value());
  const std::string file = std::move(*fileRead);
  FUZZ_CHECK(file.size() == states.back().first);

  const std::string damaged = Damage(file, in);
  const size_t firstBad = FirstDifference(file, damaged);
  size_t whole = 0;  // records wholly before the first damaged byte
  while (whole + 1 < states.size() && states[whole + 1].first <= firstBad) ++whole;

  ScratchDir::Write("pending", damaged);
  std::string damage;
  auto read = PendingJournal::ReadOnly(path, &damage);
  FUZZ_CHECK(read.has_value());
  const size_t kept = keptBytes(damage, damaged.size());
  FUZZ_CHECK(kept >= states[whole].first);
  for (const auto& [p, e] : *read) {
    FUZZ_CHECK(std::find(recorded.begin(), recorded.end(), std::pair{p, e}) != recorded.end());
  }
  if (kept <= firstBad) {
    auto at =
        std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.first == kept; });
    FUZZ_CHECK(at != states.end());
    FUZZ_CHECK(*read == at->second);
  }

  // Opened, the journal rewrites the file with what it read, which reads back the same.
  {
    auto reopened = PendingJournal::Open(path);
    FUZZ_CHECK(reopened.has_value());
    FUZZ_CHECK((*reopened)->Entries() == *read);
  }
  std::string again;
  auto reread = PendingJournal::ReadOnly(path, &again);
  FUZZ_CHECK(reread.has_value() && again.empty());
  FUZZ_CHECK(*reread == *read);
  return 0;
}
