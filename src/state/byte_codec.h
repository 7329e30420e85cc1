#pragma once

// The byte encoding the saved listing and the change log share: little-endian base-128 varints,
// zigzag for signed values, and a reader that fails safe on a short or damaged range.
// Plain functions and a value type; any thread may use its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline uint64_t Zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t Unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Reads from a byte range; the first overrun or bad value makes every later read fail (and
// return 0 or an empty range), so a decoder checks ok() once per record.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data(data) {}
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

}  // namespace vorn
