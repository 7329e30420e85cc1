// A fast checksum for the service's own state files: it tells a whole record from a torn or
// damaged one, nothing more (it is no defence against someone who forges the file).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

// 64-bit FNV-1a.
inline uint64_t Checksum64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace vorn
