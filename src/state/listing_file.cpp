#include "state/listing_file.h"

#include <cstring>

#include "base/checksum.h"

namespace vorn {
namespace {

// Both are 8 bytes. The first had no birth tags; it is still read.
constexpr std::string_view kMagic = "VORNLST2";
constexpr std::string_view kMagicV1 = "VORNLST1";

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void putString(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out.append(s);
}

void putFixed16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void putFixed64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads from a byte range; the first overrun or bad value makes every later read fail.
class Reader {
 public:
  explicit Reader(std::string_view data) : data(data) {}
  bool ok() const { return good; }
  bool done() const { return data.empty(); }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (data.empty()) return fail();
      auto b = static_cast<unsigned char>(data.front());
      data.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return fail();
  }
  uint16_t fixed16() {
    std::string_view b = bytes(2);
    if (b.size() != 2) return 0;
    const auto lo = static_cast<unsigned char>(b[0]), hi = static_cast<unsigned char>(b[1]);
    return static_cast<uint16_t>(lo | hi << 8);
  }
  std::string_view bytes(uint64_t n) {
    if (!good || n > data.size()) {
      fail();
      return {};
    }
    std::string_view out = data.substr(0, n);
    data.remove_prefix(n);
    return out;
  }

 private:
  uint64_t fail() {
    good = false;
    data = {};
    return 0;
  }
  std::string_view data;
  bool good = true;
};

}  // namespace

ListingEncoder::ListingEncoder(const std::vector<SavedRoot>& roots) {
  head.append(kMagic);
  putVarint(head, roots.size());
  for (const auto& r : roots) {
    putString(head, r.path);
    putVarint(head, r.dev);
  }
}

void ListingEncoder::Add(std::string_view path, int64_t size, uint32_t mode, int64_t mtimeNs,
                         uint64_t dev, uint64_t ino, uint16_t birth) {
  size_t shared = 0;
  const size_t limit = std::min(previous.size(), path.size());
  while (shared < limit && previous[shared] == path[shared]) ++shared;
  putVarint(body, shared);
  putString(body, path.substr(shared));
  putVarint(body, mode);
  putVarint(body, zigzag(size));
  // Neighbours tend to have close times and inode numbers: their differences are short.
  putVarint(body, zigzag(static_cast<int64_t>(static_cast<uint64_t>(mtimeNs) - prevMtime)));
  putVarint(body, dev);
  putVarint(body, zigzag(static_cast<int64_t>(ino - prevIno)));
  // Tags are hashes, as long as a varint of them would be: two plain bytes.
  putFixed16(body, birth);
  prevMtime = static_cast<uint64_t>(mtimeNs);
  prevIno = ino;
  previous.assign(path);
  ++count;
}

std::string ListingEncoder::Finish() {
  std::string out = std::move(head);
  putVarint(out, count);
  out.append(body);
  putFixed64(out, Checksum64(out));
  body.clear();
  return out;
}

Result<SavedListing> DecodeListing(std::string_view bytes) {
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

  Reader in(content.substr(kMagic.size()));
  SavedListing out;
  uint64_t nRoots = in.varint();
  for (uint64_t i = 0; i < nRoots && in.ok(); ++i) {
    SavedRoot r;
    r.path = std::string(in.bytes(in.varint()));
    r.dev = in.varint();
    out.roots.push_back(std::move(r));
  }
  uint64_t n = in.varint();
  if (!in.ok() || n > content.size()) return Fail("saved listing damaged (bad entry count)");
  out.entries.reserve(n);
  std::string previous;
  uint64_t mtime = 0, ino = 0;
  for (uint64_t i = 0; i < n && in.ok(); ++i) {
    uint64_t shared = in.varint();
    std::string_view rest = in.bytes(in.varint());
    if (shared > previous.size()) return Fail("saved listing damaged (bad path prefix)");
    SavedEntry e;
    e.path.reserve(shared + rest.size());
    e.path.append(previous, 0, shared);
    e.path.append(rest);
    e.mode = static_cast<uint32_t>(in.varint());
    e.size = unzigzag(in.varint());
    mtime += static_cast<uint64_t>(unzigzag(in.varint()));
    e.mtimeNs = static_cast<int64_t>(mtime);
    e.dev = in.varint();
    ino += static_cast<uint64_t>(unzigzag(in.varint()));
    e.ino = ino;
    if (births) e.birth = in.fixed16();
    previous = e.path;
    out.entries.push_back(std::move(e));
  }
  if (!in.ok() || !in.done())
    return Fail("saved listing damaged (entries do not match their count)");
  return out;
}

}  // namespace vorn
