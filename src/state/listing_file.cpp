#include "state/listing_file.h"

#include <cstring>

#include "base/checksum.h"
#include "base/huge_pages.h"
#include "state/byte_codec.h"

namespace vorn {
namespace {

// Both are 8 bytes. The first had no birth tags; it is still read.
constexpr std::string_view kMagic = "VORNLST2";
constexpr std::string_view kMagicV1 = "VORNLST1";

void putString(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}

void putFixed16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void putFixed64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

ListingEncoder::ListingEncoder(const std::vector<SavedRoot>& roots) {
  head.append(kMagic);
  PutVarint(head, roots.size());
  for (const auto& r : roots) {
    putString(head, r.path);
    PutVarint(head, r.dev);
  }
}

void ListingEncoder::Add(std::string_view path, const EntryMeta& meta) {
  const auto& [size, mtimeNs, dev, ino, mode, birth] = meta;
  size_t shared = 0;
  const size_t limit = std::min(previous.size(), path.size());
  while (shared < limit && previous[shared] == path[shared]) ++shared;
  PutVarint(body, shared);
  putString(body, path.substr(shared));
  PutVarint(body, mode);
  PutVarint(body, Zigzag(size));
  // Neighbours tend to have close times and inode numbers: their differences are short.
  PutVarint(body, Zigzag(static_cast<int64_t>(static_cast<uint64_t>(mtimeNs) - prevMtime)));
  PutVarint(body, dev);
  PutVarint(body, Zigzag(static_cast<int64_t>(ino - prevIno)));
  // Tags are hashes, as long as a varint of them would be: two plain bytes.
  putFixed16(body, birth);
  prevMtime = static_cast<uint64_t>(mtimeNs);
  prevIno = ino;
  previous.assign(path);
  ++count;
}

std::string ListingEncoder::Finish() {
  std::string out = std::move(head);
  PutVarint(out, count);
  out.append(body);
  putFixed64(out, Checksum64(out));
  body.clear();
  return out;
}

namespace {

// Reads the saved form, either version, into a Listing: its roots, then reserve(out, n) with the
// entry count and add(out, path, fields) for every entry in order (fields' own path is empty;
// path is valid during the call only).
template <class Listing, class Reserve, class Add>
Result<Listing> decodeEntries(std::string_view bytes, Reserve&& reserve, Add&& add) {
  if (bytes.size() < kMagic.size() ||
      (bytes.substr(0, kMagic.size()) != kMagic && bytes.substr(0, kMagic.size()) != kMagicV1)) {
    return Fail("not a saved listing of this format");
  }
  const bool births = bytes.substr(0, kMagic.size()) == kMagic;
  if (bytes.size() < kMagic.size() + 8) return Fail("saved listing cut short");
  std::string_view content = bytes.substr(0, bytes.size() - 8);
  uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) {
    stored |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[content.size() + i]))
              << (8 * i);
  }
  if (Checksum64(content) != stored)
    return Fail("saved listing torn or damaged (checksum mismatch)");

  ByteReader in(content.substr(kMagic.size()));
  Listing out;
  uint64_t nRoots = in.varint();
  for (uint64_t i = 0; i < nRoots && in.ok(); ++i) {
    SavedRoot r;
    r.path = std::string(in.bytes(in.varint()));
    r.dev = in.varint();
    out.roots.push_back(std::move(r));
  }
  uint64_t n = in.varint();
  if (!in.ok() || n > content.size()) return Fail("saved listing damaged (bad entry count)");
  reserve(out, static_cast<size_t>(n));
  std::string path;
  uint64_t mtime = 0, ino = 0;
  for (uint64_t i = 0; i < n && in.ok(); ++i) {
    uint64_t shared = in.varint();
    std::string_view rest = in.bytes(in.varint());
    if (shared > path.size()) return Fail("saved listing damaged (bad path prefix)");
    path.resize(shared);
    path.append(rest);
    SavedEntry e;
    e.mode = static_cast<uint32_t>(in.varint());
    e.size = Unzigzag(in.varint());
    mtime += static_cast<uint64_t>(Unzigzag(in.varint()));
    e.mtimeNs = static_cast<int64_t>(mtime);
    e.dev = in.varint();
    ino += static_cast<uint64_t>(Unzigzag(in.varint()));
    e.ino = ino;
    if (births) e.birth = in.fixed16();
    add(out, path, e);
  }
  if (!in.ok() || !in.done())
    return Fail("saved listing damaged (entries do not match their count)");
  return out;
}

}  // namespace

Result<SavedListing> DecodeListing(std::string_view bytes) {
  return decodeEntries<SavedListing>(
      bytes,
      [](SavedListing& out, size_t n) {
        out.entries.reserve(n);
        AdviseHugePages(out.entries.data(), n * sizeof(SavedEntry));
      },
      [](SavedListing& out, std::string_view path, SavedEntry& e) {
        e.path = path;
        out.entries.push_back(std::move(e));
      });
}

void PackedListing::Add(std::string_view path, const EntryMeta& meta) {
  entries.push_back(Entry{meta, paths.size(), static_cast<uint32_t>(path.size())});
  paths.append(path);
}

Result<PackedListing> DecodePackedListing(std::string_view bytes) {
  return decodeEntries<PackedListing>(
      bytes,
      [](PackedListing& out, size_t n) {
        out.entries.reserve(n);
        AdviseHugePages(out.entries.data(), n * sizeof(PackedListing::Entry));
        // Paths run to a few dozen bytes; the block grows if they are longer.
        out.paths.reserve(n * 48);
        AdviseHugePages(out.paths.data(), out.paths.capacity());
      },
      [](PackedListing& out, std::string_view path, const SavedEntry& e) { out.Add(path, e); });
}

}  // namespace vorn
