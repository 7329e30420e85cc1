// The saved listing as a start reads it, packed: the same roots and entries, in the same order,
// as the plain reading gives, for either format version, with or without a log replayed, and
// the same refusal for a file cut short or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "entries.h"
#include "process.h"
#include "state/byte_codec.h"
#include "state/listing_log.h"

namespace vorn {
namespace {

using testing::TempDir;
using testing::WriteFile;

void expectSame(const SavedListing& plain, const PackedListing& packed, const std::string& what) {
  ASSERT_EQ(plain.roots.size(), packed.roots.size()) << what;
  for (size_t i = 0; i < plain.roots.size(); ++i) {
    EXPECT_EQ(plain.roots[i].path, packed.roots[i].path) << what;
    EXPECT_EQ(plain.roots[i].dev, packed.roots[i].dev) << what;
  }
  ASSERT_EQ(plain.entries.size(), packed.entries.size()) << what;
  for (size_t i = 0; i < plain.entries.size(); ++i) {
    const SavedEntry& a = plain.entries[i];
    const PackedListing::Entry& b = packed.entries[i];
    EXPECT_TRUE(a.path == packed.path(i) && a.size == b.size && a.mode == b.mode &&
                a.mtimeNs == b.mtimeNs && a.dev == b.dev && a.ino == b.ino && a.birth == b.birth)
        << what << ": entry " << i << " " << a.path << " / " << packed.path(i);
  }
}

SavedEntry entry(std::string path, int64_t size, uint16_t birth = 0) {
  return SavedEntry{testing::Meta(size, size % 2 ? S_IFREG | 0644u : S_IFDIR | 0755u,
                                  -5 + 1'000 * size, 7, static_cast<uint64_t>(900 - size), birth),
                    std::move(path)};
}

std::string encode(const std::vector<SavedRoot>& roots, const std::vector<SavedEntry>& entries) {
  ListingEncoder enc(roots);
  for (const auto& e : entries) enc.Add(e.path, e);
  return enc.Finish();
}

// The first version's bytes, which had no birth tags.
std::string encodeFirstVersion(const std::vector<SavedEntry>& entries) {
  std::string out = "VORNLST1";
  PutVarint(out, 1);
  PutVarint(out, 2);
  out += "/w";
  PutVarint(out, 7);
  PutVarint(out, entries.size());
  uint64_t mtime = 0, ino = 0;
  for (const auto& e : entries) {
    PutVarint(out, 0);
    PutVarint(out, e.path.size());
    out += e.path;
    PutVarint(out, e.mode);
    PutVarint(out, Zigzag(e.size));
    PutVarint(out, Zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.mtimeNs) - mtime)));
    PutVarint(out, e.dev);
    PutVarint(out, Zigzag(static_cast<int64_t>(e.ino - ino)));
    mtime = static_cast<uint64_t>(e.mtimeNs);
    ino = e.ino;
  }
  const uint64_t sum = Checksum64(out);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((sum >> (8 * i)) & 0xff));
  return out;
}

TEST(PackedListing, DecodesAsTheListingDoes) {
  const std::string longName(255, 'n');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", encode({{"/w", 7}}, {})},
      {"watched folders one within the other",
       encode({{"/w", 7}, {"/w/in", 7}},
              {entry("/w", 0), entry("/w/a", 1, 11), entry("/w/in", 2), entry("/w/in/b", 3),
               entry("/w/in/b/c", 5, 65535), entry("/w/z", 7)})},
      {"long names and paths that share more or less",
       encode({{"/", 3}},
              {entry("/", 0), entry("/" + longName, 1), entry("/" + longName + "/" + longName, 3),
               entry("/" + longName + "/x", 5), entry("/a", 7), entry("/ab", 9),
               entry("/a/" + longName, 11), entry("/a", 13)})},
      {"the first version", encodeFirstVersion({entry("/w", 0), entry("/w/a", 1),
                                                entry("/w/a/" + longName, 3), entry("/w/b", 5)})},
  };
  for (const auto& c : cases) {
    auto plain = DecodeListing(c.bytes);
    auto packed = DecodePackedListing(c.bytes);
    ASSERT_TRUE(plain) << c.name << ": " << plain.error().text;
    ASSERT_TRUE(packed) << c.name << ": " << packed.error().text;
    expectSame(*plain, *packed, c.name);
  }
  // Refused alike, with the same reason, wherever the bytes are cut or damaged.
  const std::string& bytes = cases[2].bytes;
  for (size_t n = 0; n < bytes.size(); n += 7) {
    auto plain = DecodeListing(bytes.substr(0, n));
    auto packed = DecodePackedListing(bytes.substr(0, n));
    ASSERT_FALSE(plain);
    ASSERT_FALSE(packed) << "cut at " << n;
    EXPECT_EQ(plain.error().text, packed.error().text) << "cut at " << n;
  }
}

TEST(PackedListing, ReplaysTheLogAsTheListingDoes) {
  TempDir dir;
  const std::string listingPath = (dir.path() / "listing").string();
  const std::string logPath = (dir.path() / "listing-log").string();
  const std::string listing =
      encode({{"/w", 7}}, {entry("/w", 0), entry("/w/a", 1), entry("/w/b", 3), entry("/w/c", 5),
                           entry("/w/c/d", 7), entry("/w/e", 9)});
  WriteFile(listingPath, listing);
  auto log = ListingLog::Create(logPath, ListingId(listing));
  ASSERT_TRUE(log);
  // Changed, removed, new, removed and back, new and removed again, changed twice: the last
  // change of a path decides, and new paths go after the others.
  const std::vector<std::vector<ListingChange>> records = {
      {{false, entry("/w/b", 31)}, {true, SavedEntry{{}, "/w/c/d"}}, {false, entry("/w/new", 41)}},
      {{true, SavedEntry{{}, "/w/a"}}, {false, entry("/w/brief", 43)}},
      {{false, entry("/w/a", 45)}, {true, SavedEntry{{}, "/w/brief"}}, {false, entry("/w/e", 47)}},
      {{false, entry("/w/e", 49)}, {false, entry("/w/" + std::string(200, 'x'), 51)}},
  };
  std::vector<std::string> plainNotes, packedNotes;
  for (size_t r = 0; r <= records.size(); ++r) {
    if (r > 0) {
      ASSERT_TRUE((*log)->Append(records[r - 1]));
    }
    std::string plainNote, packedNote;
    ListingLogFound plainFound, packedFound;
    auto plain = ReadListingWithLog(listingPath, logPath, &plainNote, &plainFound);
    auto packed = ReadPackedListingWithLog(listingPath, logPath, &packedNote, &packedFound);
    ASSERT_TRUE(plain && packed) << "after record " << r;
    expectSame(*plain, *packed, "after record " + std::to_string(r));
    EXPECT_EQ(plainNote, packedNote);
    EXPECT_EQ(plainFound.whole, packedFound.whole);
    EXPECT_EQ(plainFound.bytes, packedFound.bytes);
    EXPECT_EQ(plainFound.listingId, packedFound.listingId);
  }
  // A torn tail is dropped alike.
  const std::string logBytes = testing::ReadFile(logPath);
  WriteFile(logPath, logBytes.substr(0, logBytes.size() - 3));
  std::string plainNote, packedNote;
  auto plain = ReadListingWithLog(listingPath, logPath, &plainNote);
  auto packed = ReadPackedListingWithLog(listingPath, logPath, &packedNote);
  ASSERT_TRUE(plain && packed);
  expectSame(*plain, *packed, "torn tail");
  EXPECT_FALSE(packedNote.empty());
  EXPECT_EQ(plainNote, packedNote);
}

}  // namespace
}  // namespace vorn
