/*
 * Checks the saved listing's binary form from both sides: what ListingEncoder writes,
 * DecodeListing must read back field by field, and what was damaged it must refuse. Most tests
 * start from one sample listing passed through a small encoding helper. The older form is instead
 * spelled out byte by byte, so its layout is pinned independently of the encoder. The last test
 * builds a large regular tree to bound the bytes spent per entry.
 */
#include "state/listing_file.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/checksum.h"
#include "entries.h"

namespace vorn {
namespace {

// The values sit at the edges of their types: largest size and inode, smallest time, a negative
// time. From the fourth entry to the last the inode falls from the uint64_t maximum to 0, a step
// too large for a signed 64-bit difference.
SavedListing sample() {
  SavedListing l;
  l.roots = {{"/data/in", 2049}, {"/other", 7}};
  using testing::Meta;
  l.entries = {
      {Meta(4096, 040755, 1'700'000'000'123'456'789, 2049, 12, 1), "/data/in"},
      {Meta(5, 0100644, 1'700'000'001'000'000'000, 2049, 13, 0xffff), "/data/in/a.txt"},
      {Meta(4096, 041777, 1'600'000'000'000'000'000, 2049, 2, 0), "/data/in/sub"},
      {Meta(0, 0120777, -5, 2049, std::numeric_limits<uint64_t>::max(), 0x8000), "/data/in/sub/b"},
      {Meta(std::numeric_limits<int64_t>::max(), 0100600, std::numeric_limits<int64_t>::min(), 7, 0,
            0x00ff),
       "/other"},
  };
  return l;
}

// Roots go in first, entries follow in listing order, and Finish yields the bytes.
std::string encode(const SavedListing& l) {
  ListingEncoder enc(l.roots);
  for (const auto& e : l.entries) enc.Add(e.path, e);
  return enc.Finish();
}

TEST(ListingFile, RoundTripsEveryField) {
  SavedListing in = sample();
  auto out = DecodeListing(encode(in));
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(out->roots.size(), in.roots.size());
  for (size_t i = 0; i < in.roots.size(); ++i) {
    EXPECT_EQ(out->roots[i].path, in.roots[i].path);
    EXPECT_EQ(out->roots[i].dev, in.roots[i].dev);
  }
  ASSERT_EQ(out->entries.size(), in.entries.size());
  for (size_t i = 0; i < in.entries.size(); ++i) {
    const auto &a = in.entries[i], &b = out->entries[i];
    EXPECT_EQ(b.path, a.path);
    EXPECT_EQ(b.size, a.size) << a.path;
    EXPECT_EQ(b.mode, a.mode) << a.path;
    EXPECT_EQ(b.mtimeNs, a.mtimeNs) << a.path;
    EXPECT_EQ(b.dev, a.dev) << a.path;
    EXPECT_EQ(b.ino, a.ino) << a.path;
    EXPECT_EQ(b.birth, a.birth) << a.path;
  }
}

// A listing saved before entries had birth tags still loads, every entry's tag unknown.
TEST(ListingFile, AListingWithoutBirthTagsStillLoads) {
  // VORNLST1 as it was written: one root, then entries without the two tag bytes.
  std::string v1 = "VORNLST1";
  // One root, then its path's length (3) before the path itself.
  v1 += '\x01';
  v1 += '\x03';
  v1 += "/in";
  v1 += '\x05';  // the root's device
  v1 += '\x02';  // two entries
  // "/in": nothing shared, mode 040755, size 4096, time +10, device 5, inode +7 (zigzagged).
  v1 += std::string("\x00\x03/in\xed\x83\x01\x80\x40\x14\x05\x0e", 13);
  // "/in/a": "/in" shared, mode 0100644, size 3, time +0, device 5, inode +1.
  v1 += std::string("\x03\x02/a\xa4\x83\x02\x06\x00\x05\x02", 11);
  // The sum covers everything before it, magic included, so it is taken before its own eight bytes
  // are appended, lowest byte first.
  const uint64_t sum = Checksum64(v1);
  for (int i = 0; i < 8; ++i) v1 += static_cast<char>((sum >> (8 * i)) & 0xff);

  auto out = DecodeListing(v1);
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(out->roots.size(), 1u);
  EXPECT_EQ(out->roots[0].path, "/in");
  ASSERT_EQ(out->entries.size(), 2u);
  const SavedEntry& a = out->entries[1];
  EXPECT_EQ(out->entries[0].mode, 040755u);
  EXPECT_EQ(out->entries[0].size, 4096);
  EXPECT_EQ(a.path, "/in/a");
  EXPECT_EQ(a.mode, 0100644u);
  EXPECT_EQ(a.size, 3);
  // Times and inodes are stored as steps from the entry before: 10 + 0 here, and 7 + 1 = 8 for the
  // inode.
  EXPECT_EQ(a.mtimeNs, 10);
  EXPECT_EQ(a.dev, 5u);
  EXPECT_EQ(a.ino, 8u);
  EXPECT_EQ(a.birth, 0);
  // What is written now is the newer form, which an entry's tag survives.
  EXPECT_EQ(encode(sample()).substr(0, 8), "VORNLST2");
}

TEST(ListingFile, EveryCutAndEveryFlippedByteIsRefused) {
  const std::string bytes = encode(sample());
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeListing(std::string_view(bytes).substr(0, n))) << "cut at " << n;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A fresh copy each time, so exactly one bit differs from the good bytes.
    std::string bad = bytes;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    EXPECT_FALSE(DecodeListing(bad)) << "flipped byte " << i;
  }
  // The magic is still whole here, so the refusal names the checksum; the JSON text already fails
  // on its opening bytes.
  auto torn = DecodeListing(bytes.substr(0, bytes.size() - 3));
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().text, "saved listing torn or damaged (checksum mismatch)");
  EXPECT_EQ(DecodeListing("{\"json\": true}").error().text, "not a saved listing of this format");
}

TEST(ListingFile, ATreeOfManySmallFilesTakesFewBytesAnEntry) {
  ListingEncoder enc({{"/srv/tree", 2049}});
  const int64_t t0 = 1'765'000'000'000'000'000;
  size_t n = 0;
  for (int d = 0; d < 100; ++d) {
    const std::string folder = "/srv/tree/dir_" + std::to_string(d);
    enc.Add(folder, testing::Meta(4096, 040755, t0 + d * 1'000'000, 2049, 1000 + n));
    ++n;
    // n also numbers the inodes, so they rise by one from entry to entry, across folders too.
    // Times step back between folders: the last file lies 99 * 12,345 = 1,222,155 ns after its
    // folder's time, the next folder only 1,000,000.
    for (int f = 0; f < 100; ++f, ++n) {
      enc.Add(folder + "/file_" + std::to_string(f) + ".txt",
              testing::Meta(100 + f, 0100644, t0 + d * 1'000'000 + f * 12'345, 2049, 1000 + n));
    }
  }
  const std::string bytes = enc.Finish();
  // n is 100 folders plus 10,000 files, 10,100. The division rounds down, so an average just under
  // 33 bytes still passes.
  EXPECT_LE(bytes.size() / n, 32u) << bytes.size() << " bytes for " << n << " entries";
  auto back = DecodeListing(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries.size(), n);
  EXPECT_EQ(back->entries.back().path, "/srv/tree/dir_99/file_99.txt");
}

}  // namespace
}  // namespace vorn
