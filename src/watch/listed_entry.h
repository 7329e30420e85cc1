// One entry of a watcher's listing as durable mode saves it: plain data, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

// One listed entry: a path with the metadata the comparison needs.
struct ListedEntry {
  std::string_view path;  // absolute and clean
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtimeNs = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint16_t birth = 0;  // the birth time's tag (watch/entry_stat.h); 0 when unknown
};

}  // namespace vorn
