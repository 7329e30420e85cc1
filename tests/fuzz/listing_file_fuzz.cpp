// Fuzz target: the saved listing's readers, plain and packed. The fuzzer's bytes choose the
// watched folders and entries, which the real encoder writes, and then the damage the file
// takes. The listing is written whole, so a reader returns the listing written, entry for
// entry, or refuses the file; never a part of it, and never an entry that was not written.
#include <vector>

#include "state/listing_file.h"
#include "state_fuzz.h"

namespace {

using namespace vorn;

bool sameRoots(const std::vector<SavedRoot>& a, const std::vector<SavedRoot>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.path == y.path && x.dev == y.dev;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  std::vector<SavedRoot> roots(in.u8() % 3);
  for (auto& r : roots) r = SavedRoot{in.path(true), static_cast<uint64_t>(in.number())};
  std::vector<SavedEntry> written(in.u8() % 24);
  for (auto& e : written) e = FuzzEntry(in, in.path(true));
  ListingEncoder enc(roots);
  for (const auto& e : written) enc.Add(e.path, e);
  const std::string file = enc.Finish();
  const std::string damaged = Damage(file, in);

  auto plain = DecodeListing(damaged);
  auto packed = DecodePackedListing(damaged);
  FUZZ_CHECK(plain.has_value() == packed.has_value());
  if (!plain) {
    FUZZ_CHECK(damaged != file);
    FUZZ_CHECK(!plain.error().text.empty());
    FUZZ_CHECK(plain.error().text == packed.error().text);
    return 0;
  }
  FUZZ_CHECK(sameRoots(plain->roots, roots));
  FUZZ_CHECK(std::equal(plain->entries.begin(), plain->entries.end(), written.begin(),
                        written.end(), SameEntry));
  FUZZ_CHECK(sameRoots(packed->roots, roots));
  FUZZ_CHECK(SamePacked(*packed, written));
  return 0;
}
