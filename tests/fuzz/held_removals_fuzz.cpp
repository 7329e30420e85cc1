// Fuzz target: the held-removals file's decoder, strict and lenient. The fuzzer's bytes choose
// the held removals (their strings any bytes at all), which the real encoder writes, and then
// the damage the file takes. Undamaged, the file reads back exactly as written. Cut short, it
// reads as the whole lines before the cut and says so. Otherwise, each line the damage left
// whole reads as written, in order; the file has no checksum, so a garbled line that is still a
// well-formed entry cannot be told apart, which is why a damaged file holds more at a start, not
// less. Strict and lenient agree, and what is read is written again unchanged.
#include <set>
#include <vector>

#include "state/held_removals.h"
#include "state_fuzz.h"

namespace {

using namespace vorn;

bool same(const HeldRemoval& a, const HeldRemoval& b) {
  return a.folder == b.folder && a.path == b.path && a.reason == b.reason && a.since == b.since &&
         a.size == b.size && a.mode == b.mode && a.mtimeNs == b.mtimeNs && a.dev == b.dev &&
         a.ino == b.ino && a.birth == b.birth;
}

bool sameList(const std::vector<HeldRemoval>& a, const std::vector<HeldRemoval>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The lines of text ended by a newline; the last one when it is cut short is left out.
std::vector<std::string_view> wholeLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    out.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  std::vector<HeldRemoval> held(in.u8() % 6);
  for (auto& h : held) {
    h.folder = in.flag() ? "/w" : in.path(true);
    h.path = in.path(true);
    h.reason = in.text(24);
    h.since = in.number();
    h.size = in.number();
    h.mode = static_cast<uint32_t>(in.uint(4));
    h.mtimeNs = in.number();
    h.dev = static_cast<uint64_t>(in.number());
    h.ino = static_cast<uint64_t>(in.number());
    // Taken from the inode number rather than drawn, so that the corpus keeps its meaning; 0
    // (none known) among them.
    h.birth = static_cast<BirthTag>(h.ino & 0xffff);
  }
  const std::string file = EncodeHeldRemovals(held);
  const auto written = wholeLines(file);
  // A header, then one line per removal, whatever bytes its strings hold.
  FUZZ_CHECK(written.size() == held.size() + 1 && file.back() == '\n');
  const std::string damaged = Damage(file, in);

  HeldDamage damage;
  auto lenient = DecodeHeldRemovals(damaged, &damage);
  FUZZ_CHECK(lenient.has_value());
  auto strict = DecodeHeldRemovals(damaged);
  // Strict fails on the first fault the lenient reader notes, with the same text.
  FUZZ_CHECK(strict.has_value() == damage.what.empty());
  if (strict) {
    FUZZ_CHECK(sameList(*strict, *lenient));
    FUZZ_CHECK(damage.folders.empty());
  } else {
    FUZZ_CHECK(strict.error().text == damage.what);
    // The folders it names cover every removal it read: each may have lost a neighbour.
    FUZZ_CHECK(std::is_sorted(damage.folders.begin(), damage.folders.end()));
    FUZZ_CHECK(std::adjacent_find(damage.folders.begin(), damage.folders.end()) ==
               damage.folders.end());
    for (const auto& h : *lenient)
      FUZZ_CHECK(std::binary_search(damage.folders.begin(), damage.folders.end(), h.folder));
  }

  if (damaged == file) {
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(sameList(*strict, held));
  } else if (file.starts_with(damaged)) {
    // Cut short: the lines before the cut, and the cut is noted unless it fell on a line's end.
    const size_t lines = wholeLines(damaged).size();
    const std::vector<HeldRemoval> before(held.begin(), held.begin() + (lines ? lines - 1 : 0));
    FUZZ_CHECK(sameList(*lenient, before));
    FUZZ_CHECK(damage.what.empty() == (!damaged.empty() && damaged.back() == '\n'));
  } else {
    // Each line left whole reads as written, in the order written; any other line reads as at
    // most one removal.
    const auto lines = wholeLines(damaged);
    const bool header = !lines.empty() && lines[0] == written[0];
    size_t at = 0;
    for (size_t i = header ? 1 : 0; i < lines.size(); ++i) {
      auto w = std::find(written.begin() + 1, written.end(), lines[i]);
      if (w == written.end()) continue;
      const HeldRemoval& want = held[static_cast<size_t>(w - written.begin()) - 1];
      while (at < lenient->size() && !same((*lenient)[at], want)) ++at;
      FUZZ_CHECK(at < lenient->size());
      ++at;
    }
    FUZZ_CHECK(lenient->size() <= lines.size() - (header ? 1 : 0));
  }

  // The service writes what it read as the next held file: it reads back unchanged.
  auto again = DecodeHeldRemovals(EncodeHeldRemovals(*lenient));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameList(*again, *lenient));
  return 0;
}
